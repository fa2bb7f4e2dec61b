#pragma once
// What the status line says, in two wordings: every dialog text that names a
// file is built from these.

#include <string>
#include <string_view>

namespace trelvo {

// A box too small for the whole text shows the brief wording, which keeps
// the file and the reason, and offers the whole in its tooltip; assistive
// tools always hear the whole.
struct StatusText {
    std::string whole;
    std::string brief; // empty: `whole` is as short as it gets

    bool operator==(const StatusText&) const = default;
};

// The two wordings, the brief one dropped when it is no shorter.
StatusText Briefly(std::string whole, std::string brief);

// A file name as a brief status names it: a long one keeps its start and its
// end (where the number and the extension are), e.g. "img_20…183045.jpg".
std::string BriefFileName(std::string_view name);

} // namespace trelvo
