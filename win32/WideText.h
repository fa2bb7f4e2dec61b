#pragma once
// The dialog's wide text and the engine's UTF-8 meet in the one conversion
// that the engine's platform layer uses too.

#include "common/WideText.h"

namespace trelvo::win32 {

using trelvo::FromUtf8;
using trelvo::ToUtf8;

} // namespace trelvo::win32
