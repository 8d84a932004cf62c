#pragma once
// Windows icon files (.ico) mostly carry PNG images today; GdkPixbuf reads only the older bitmap
// entries ("Compressed icons are not supported"), so the Linux tray takes the PNG out itself.
#include <string_view>

namespace tolvex {

// The largest PNG image inside an .ico file's bytes, or an empty view when the bytes are not an
// icon file or carry no PNG entry that lies wholly inside them.
std::string_view largestPngInIcon(std::string_view ico);

}  // namespace tolvex
