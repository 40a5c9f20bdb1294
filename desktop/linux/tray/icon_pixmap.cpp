/*
 * Checks the pixel format, repacks the pixels without row padding in A, R, G, B order, and wraps
 * the result as a one-element D-Bus array.
 */
#include "linux/tray/icon_pixmap.hpp"

#include <cstddef>

namespace tessora::desktop::tray {

std::expected<IconPixmap, std::string> icon_pixmap(const GdkPixbuf& pixbuf) {
  const int channels = gdk_pixbuf_get_n_channels(&pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(&pixbuf) != 0;
  // The channel count must agree with the alpha flag, because the loop below reads `p[3]` whenever
  // alpha is set.
  if (gdk_pixbuf_get_colorspace(&pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(&pixbuf) != 8 || channels != (alpha ? 4 : 3)) {
    return std::unexpected("tray icon: only 8-bit RGB or RGBA images are supported");
  }
  IconPixmap pixmap;
  pixmap.width = gdk_pixbuf_get_width(&pixbuf);
  pixmap.height = gdk_pixbuf_get_height(&pixbuf);
  if (pixmap.width <= 0 || pixmap.height <= 0) return std::unexpected("tray icon: the image is empty");
  // Rows may be padded, so the stride is used and not width times channels. With 5 RGB pixels and
  // a stride of 16, pixel x=2, y=1 starts at byte 16 + 6 = 22, not 21.
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(&pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(&pixbuf);
  pixmap.argb.reserve(static_cast<std::size_t>(pixmap.width) * static_cast<std::size_t>(pixmap.height) * 4);
  for (int y = 0; y < pixmap.height; ++y) {
    const guint8* row = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < pixmap.width; ++x) {
      const guint8* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      // Written byte by byte, so the order does not depend on the machine: RGBA 10 20 30 80
      // becomes 80 10 20 30.
      pixmap.argb.push_back(alpha ? p[3] : 0xff);
      pixmap.argb.push_back(p[0]);
      pixmap.argb.push_back(p[1]);
      pixmap.argb.push_back(p[2]);
    }
  }
  return pixmap;
}

GVariant* icon_pixmap_variant(const IconPixmap& pixmap) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
  g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  return g_variant_builder_end(&builder);
}

}  // namespace tessora::desktop::tray
