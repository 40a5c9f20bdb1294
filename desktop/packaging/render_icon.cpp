// Build tool: renders the SVG icon as square images.
//   render_icon ICON.svg OUT_DIR SIZE...    writes OUT_DIR/<SIZE>x<SIZE>/apps/tessora-sync.png
//   render_icon --rgba ICON.svg OUT SIZE    writes OUT: SIZE x SIZE pixels, straight RGBA, row by row
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// The whole argument must be a number from 1 to 4096. from_chars skips no blanks and stops at the
// first character that is not a digit, so the end check refuses "48px", which would otherwise pass
// as 48; a number too big for int comes back as an error. After a failure size may hold the
// refused value, so callers use it only on true.
bool parse_size(const char* arg, int& size) {
  const std::string_view text = arg;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || size < 1 || size > 4096) {
    std::fprintf(stderr, "render_icon: bad size %s\n", arg);
    return false;
  }
  return true;
}

// Gives the caller one reference to release, or null once the reason has been printed.
GdkPixbuf* render(const char* svg, int size) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(svg, size, size, &error);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "render_icon: %s: %s\n", svg, error->message);
    g_error_free(error);
    return nullptr;
  }
  // Scaling keeps the drawing's proportions: one twice as wide as high, asked for at 64, comes
  // back as 64 x 32. write_rgba reads exactly size rows of size pixels, so such a result has to
  // stop here.
  if (gdk_pixbuf_get_width(pixbuf) != size || gdk_pixbuf_get_height(pixbuf) != size) {
    std::fprintf(stderr, "render_icon: %s is not square\n", svg);
    g_object_unref(pixbuf);
    return nullptr;
  }
  return pixbuf;
}

// The window and tray icon: raw pixels for the asset table (gdk-pixbuf's alpha is not premultiplied).
int write_rgba(const char* svg, const char* out, const char* size_arg) {
  int size = 0;
  if (!parse_size(size_arg, size)) return 2;
  GdkPixbuf* rendered = render(svg, size);
  if (rendered == nullptr) return 1;
  // Either branch yields a reference of its own, so dropping rendered below is right in both cases
  // and leaves pixbuf with one.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_has_alpha(rendered) ? g_object_ref(rendered)
                                                         : gdk_pixbuf_add_alpha(rendered, FALSE, 0, 0, 0);
  g_object_unref(rendered);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::string data;
  data.reserve(static_cast<std::size_t>(size) * size * 4);
  for (int row = 0; row < size; ++row) {
    // Rows in memory may be padded, so the source advances by the stride while only size * 4 bytes
    // are taken: at size 32, 128 bytes a row and 4096 in all.
    data.append(reinterpret_cast<const char*>(pixels) + static_cast<std::size_t>(row) * stride,
                static_cast<std::size_t>(size) * 4);
  }
  g_object_unref(pixbuf);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << data;
  if (!file.good()) {
    std::fprintf(stderr, "render_icon: cannot write %s\n", out);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--rgba") == 0) return write_rgba(argv[2], argv[3], argv[4]);
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: render_icon ICON.svg OUT_DIR SIZE... | render_icon --rgba ICON.svg OUT SIZE\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    int size = 0;
    if (!parse_size(argv[i], size)) return 2;
    GdkPixbuf* pixbuf = render(argv[1], size);
    if (pixbuf == nullptr) return 1;
    const std::string label = std::to_string(size) + "x" + std::to_string(size);
    const auto dir = std::filesystem::path(argv[2]) / label / "apps";
    std::error_code made;
    // A failure here does not throw; it shows up as the failed save below.
    std::filesystem::create_directories(dir, made);
    const std::string out = (dir / "tessora-sync.png").string();
    GError* error = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf, out.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::fprintf(stderr, "render_icon: %s: %s\n", out.c_str(), error->message);
      g_error_free(error);
      return 1;
    }
  }
  return 0;
}
