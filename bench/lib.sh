# What the benchmark scripts share: the median of their rounds, and the
# rewrite of their table in bench/README.md.
# shellcheck shell=bash

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# replace_section FILE NAME TEXT: puts TEXT between FILE's lines
# "<!-- NAME:begin -->" and "<!-- NAME:end -->"; false, and the file left
# alone, when it has no such lines.
replace_section() {
    local file=$1 begin="<!-- $2:begin -->" end="<!-- $2:end -->"
    [[ -f $file ]] && grep -qxF "$begin" "$file" || return 1
    SECTION_BODY=$3 awk -v begin="$begin" -v end="$end" '
        $0 == begin { print; print ENVIRON["SECTION_BODY"]; skipping = 1; next }
        $0 == end { skipping = 0 }
        !skipping { print }' "$file" >"$file.new"
    mv "$file.new" "$file"
}
