// The tray icon as a StatusNotifierItem pixmap: a GdkPixbuf turned into the `a(iiay)` value of
// "IconPixmap" (width, height, ARGB32 pixels in network byte order, rows from the top).
//
// Thread safety: pure; the pixbuf is only read.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace tessora::desktop::tray {

struct IconPixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> argb;  // A, R, G, B for each pixel; 4 * width * height bytes
};

// The pixels of an 8-bit RGB or RGBA pixbuf (no alpha channel reads as opaque); an error for any other
// pixel format.
[[nodiscard]] std::expected<IconPixmap, std::string> icon_pixmap(const GdkPixbuf& pixbuf);

// A new floating `a(iiay)` value holding the one pixmap.
[[nodiscard]] GVariant* icon_pixmap_variant(const IconPixmap& pixmap);

}  // namespace tessora::desktop::tray
