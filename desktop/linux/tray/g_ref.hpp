// Owning handles for GLib objects: one reference each, dropped when the handle goes.
//
// `GRef<T>` holds a GObject (g_object_unref), `GVariantRef` a GVariant (g_variant_unref) and `GErrorPtr` a
// GError (g_error_free). Adopt a new reference with the constructor; `take_ref` adds one to a borrowed
// pointer.
//
// Thread safety: as for the object held.
#pragma once

#include <glib-object.h>

#include <memory>

namespace tessora::desktop::tray {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// A new reference to the borrowed `object` (none for nullptr).
template <typename T>
[[nodiscard]] GRef<T> take_ref(T* object) {
  return GRef<T>(object != nullptr ? static_cast<T*>(g_object_ref(object)) : nullptr);
}

struct GVariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using GVariantRef = std::unique_ptr<GVariant, GVariantUnref>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

}  // namespace tessora::desktop::tray
