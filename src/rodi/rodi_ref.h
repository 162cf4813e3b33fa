// Small owning holders for framework references, so no early return leaks one.
#pragma once

#include <gst/gst.h>

#include "mp_ref.h"

namespace rodi {

template <class T, void (*Unref)(T *)>
using Ref = mp::Ref<T, Unref>;

// Unref must be exactly a void (*)(T *). gst_object_unref takes an untyped pointer, so it cannot
// be that argument itself; these wrappers supply the type.
inline void unref_caps(GstCaps *c) { gst_caps_unref(c); }
// A structure has no reference count: hold only one you own, never one still inside caps or a
// message.
inline void free_structure(GstStructure *s) { gst_structure_free(s); }
inline void unref_object(GstObject *o) { gst_object_unref(o); }
inline void unref_message(GstMessage *m) { gst_message_unref(m); }
inline void unref_element(GstElement *e) { gst_object_unref(e); }
inline void unref_bus(GstBus *b) { gst_object_unref(b); }

using CapsRef = Ref<GstCaps, unref_caps>;
using StructureRef = Ref<GstStructure, free_structure>;
using MessageRef = Ref<GstMessage, unref_message>;
using ElementRef = Ref<GstElement, unref_element>;
using BusRef = Ref<GstBus, unref_bus>;

}  // namespace rodi
