// SPDX-License-Identifier: LGPL-2.1-or-later
// Generic reading and writing of Variants on sd-bus messages (see wire.h).
#include "bus/wire.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace hardenix::bus::wire {

namespace {

// sd-bus reads the value through an untyped pointer, so T must have exactly the width that `type`
// has; AppendBasic holds those pairs. A Variant holding another C++ type gives -EINVAL.
template <class T>
int AppendScalar(sd_bus_message* m, char type, const Variant& v) {
  const T* p = v.get<T>();
  return p ? sd_bus_message_append_basic(m, type, p) : -EINVAL;
}

int AppendText(sd_bus_message* m, char type, const Variant& v) {
  const std::string* p = v.get<std::string>();
  // sd-bus takes a C string, so text after an embedded NUL would be lost silently; it is an error
  // instead.
  if (!p || p->find('\0') != std::string::npos) return -EINVAL;
  return sd_bus_message_append_basic(m, type, p->c_str());
}

int AppendBasic(sd_bus_message* m, char type, const Variant& v) {
  switch (type) {
    case 'b': {
      // sd-bus reads a boolean through a pointer to int. Passing the address of a one-byte bool
      // would make it read beyond the value.
      const bool* p = v.get<bool>();
      int b = p && *p;
      return p ? sd_bus_message_append_basic(m, 'b', &b) : -EINVAL;
    }
    case 'y':
      return AppendScalar<uint8_t>(m, type, v);
    case 'n':
      return AppendScalar<int16_t>(m, type, v);
    case 'q':
      return AppendScalar<uint16_t>(m, type, v);
    case 'i':
      return AppendScalar<int32_t>(m, type, v);
    case 'u':
      return AppendScalar<uint32_t>(m, type, v);
    case 'x':
      return AppendScalar<int64_t>(m, type, v);
    case 't':
      return AppendScalar<uint64_t>(m, type, v);
    case 'd':
      return AppendScalar<double>(m, type, v);
    case 's':
    case 'o':
    case 'g':
      return AppendText(m, type, v);
    case 'h': {
      const UnixFd* p = v.get<UnixFd>();
      if (!p || p->get() < 0) return -EINVAL;
      int fd = p->get();  // sd-bus duplicates it
      return sd_bus_message_append_basic(m, 'h', &fd);
    }
    default:
      return -EINVAL;
  }
}

// Opens a container, appends `items` (pairs inside dict entries when `entries` is set) and
// closes it again.
int AppendContainer(sd_bus_message* m, char type, const std::string& contents,
                    const std::vector<Variant>& items, const std::string& entryContents = {}) {
  // On any failure the container stays open and the message is half written, so the caller must
  // drop the message rather than send it.
  int r = sd_bus_message_open_container(m, type, contents.c_str());
  bool entries = !entryContents.empty();
  // Must come before the loop, which reads items[i + 1] and would run past the end on an odd
  // count.
  if (entries && items.size() % 2 != 0) r = -EINVAL;
  for (size_t i = 0; r >= 0 && i < items.size(); i += entries ? 2 : 1) {
    if (entries) {
      // Each pair becomes a container of type 'e' with two items. The nested call passes no entry
      // contents, so it appends key and value as plain items.
      r = AppendContainer(m, 'e', entryContents, {items[i], items[i + 1]});
    } else {
      r = AppendValue(m, items[i]);
    }
  }
  return r < 0 ? r : sd_bus_message_close_container(m);
}

// An array of fixed-size numbers, in one piece.
template <PackedElement T>
int AppendPacked(sd_bus_message* m, const Variant& v) {
  const auto* elements = v.get<std::vector<T>>();
  if (!elements) return -EINVAL;
  // The size is in bytes, not elements: three int32_t make 12. sd-bus opens and closes the array
  // itself.
  return sd_bus_message_append_array(m, kPackedCode<T>, elements->data(),
                                     elements->size() * sizeof(T));
}

// An array of fixed-size numbers, read in one piece into one buffer.
template <PackedElement T>
int ReadPacked(sd_bus_message* m, Variant& out) {
  const void* data = nullptr;
  size_t size = 0;
  const int r = sd_bus_message_read_array(m, kPackedCode<T>, &data, &size);
  // Zero means that there was nothing left to read, which is an error here because a value was
  // expected.
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  const T* first = static_cast<const T*>(data);
  // `data` points into the message, so the elements are copied out to outlive it. The size is in
  // bytes, and 12 bytes of int32_t give 3 elements.
  out = Variant::Array(std::vector<T>(first, first + size / sizeof(T)));
  return 0;
}

// Reads values until the end of the current container.
int ReadItems(sd_bus_message* m, std::vector<Variant>& items, DecodeBudget& budget) {
  for (;;) {
    // The 0 asks about the current container rather than the whole message, so the same loop
    // serves nested containers and the top-level body.
    int r = sd_bus_message_at_end(m, 0);
    if (r != 0) return r < 0 ? r : 0;
    Variant v;
    r = ReadValue(m, v, budget);
    if (r < 0) return r;
    items.push_back(std::move(v));
  }
}

int ReadBasic(sd_bus_message* m, char type, Variant& out) {
  // sd-bus writes through the pointer in the width of `type`, so the union needs a member for
  // each. A boolean arrives as an int, and strings arrive as pointers into the message, which the
  // std::string parameters of the factories copy.
  union {
    uint8_t y;
    int b;
    int16_t n;
    uint16_t q;
    int32_t i;
    uint32_t u;
    int64_t x;
    uint64_t t;
    double d;
    const char* s;
    int h;
  } val{};
  int r = sd_bus_message_read_basic(m, type, &val);
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  switch (type) {
    case 'y':
      out = Variant::Byte(val.y);
      break;
    case 'b':
      out = Variant::Bool(val.b != 0);
      break;
    case 'n':
      out = Variant::Int16(val.n);
      break;
    case 'q':
      out = Variant::Uint16(val.q);
      break;
    case 'i':
      out = Variant::Int32(val.i);
      break;
    case 'u':
      out = Variant::Uint32(val.u);
      break;
    case 'x':
      out = Variant::Int64(val.x);
      break;
    case 't':
      out = Variant::Uint64(val.t);
      break;
    case 'd':
      out = Variant::Double(val.d);
      break;
    case 's':
      out = Variant::String(val.s);
      break;
    case 'o':
      out = Variant::Path(val.s);
      break;
    case 'g':
      out = Variant::Sig(val.s);
      break;
    case 'h': {
      UnixFd fd = UnixFd::Dup(val.h);  // the message keeps its own descriptor
      // errno is still that of the failed duplication, so running out of descriptors reaches the
      // caller as such.
      if (fd.get() < 0) return -errno;
      out = Variant::Fd(std::move(fd));
      break;
    }
    default:
      return -EBADMSG;
  }
  return 0;
}

// Builds the Variant of a container from its items. Dictionary entries arrive as two-field
// structures and are flattened into key, value, key, value, ...
Variant MakeContainer(char type, const std::string& contents, std::vector<Variant> items) {
  if (type == 'v') return Variant::Boxed(items.empty() ? Variant() : std::move(items[0]));
  // Structures get their signature back from their fields, so `contents` is not used for them.
  // Arrays need it: an empty array has no element to tell its type.
  if (type == 'r' || type == 'e') return Variant::Struct(std::move(items));
  if (contents[0] != '{') return Variant::Array(contents, std::move(items));
  std::vector<Variant> flat;
  flat.reserve(items.size() * 2);
  for (auto& entry : items) {
    auto parts = std::move(entry).TakeChildren();
    for (auto& part : parts) flat.push_back(std::move(part));
  }
  // For "{sa{sv}}", eight characters long, the key is "s" at 1 and the value is the five
  // characters from 2, "a{sv}". Taking one character for the key is enough because keys are basic
  // types.
  return Variant::Dict(contents.substr(1, 1), contents.substr(2, contents.size() - 3),
                       std::move(flat));
}

// sd-bus returns null for a header field that the message lacks, and a std::string must not be
// built from null.
const char* OrEmpty(const char* s) {
  return s ? s : "";
}

MessageType TypeOf(sd_bus_message* m) {
  uint8_t type = 0;
  sd_bus_message_get_type(m, &type);
  switch (type) {
    case SD_BUS_MESSAGE_METHOD_RETURN:
      return MessageType::kMethodReturn;
    case SD_BUS_MESSAGE_METHOD_ERROR:
      return MessageType::kError;
    case SD_BUS_MESSAGE_SIGNAL:
      return MessageType::kSignal;
    default:
      return MessageType::kMethodCall;
  }
}

uint8_t FlagsOf(sd_bus_message* m, MessageType type) {
  uint8_t flags = 0;
  // The getters can also return a negative error, so each test compares with 0 in the direction
  // that leaves the flag clear on failure.
  if (type == MessageType::kMethodCall && sd_bus_message_get_expect_reply(m) == 0) {
    flags |= kFlagNoReplyExpected;
  }
  if (sd_bus_message_get_auto_start(m) == 0) flags |= kFlagNoAutoStart;
  if (sd_bus_message_get_allow_interactive_authorization(m) > 0) {
    flags |= kFlagAllowInteractiveAuthorization;
  }
  return flags;
}

}  // namespace

int AppendValue(sd_bus_message* m, const Variant& v) {
  const std::string& sig = v.signature();
  // Array and Dict accept signature text unchecked, so it is checked here before use. The indexing
  // and substr calls below depend on it; an empty Variant also stops here.
  if (!signature::IsSingleComplete(sig)) return -EINVAL;
  switch (sig[0]) {
    case 'v':
      if (v.children().size() != 1) return -EINVAL;
      return AppendBoxed(m, v.inner());
    case '(':
      return AppendContainer(m, 'r', sig.substr(1, sig.size() - 2), v.children());
    case 'a':
      // Packed arrays have no children, so this must come before the generic array case, which
      // would write them as empty.
      if (v.packed()) {
        return WithPackedElement(sig[1], [&]<class T>() { return AppendPacked<T>(m, v); });
      }
      if (sig[1] == '{') {
        // For "a{sv}" the array's contents are "{sv}" and each entry's are "sv", the two
        // characters from position 2.
        return AppendContainer(m, 'a', sig.substr(1), v.children(), sig.substr(2, sig.size() - 3));
      }
      return AppendContainer(m, 'a', sig.substr(1), v.children());
    default:
      return AppendBasic(m, sig[0], v);
  }
}

// The inner value's own signature becomes the variant's contents. AppendValue and this function
// call each other, so boxes may nest.
int AppendBoxed(sd_bus_message* m, const Variant& inner) {
  if (inner.empty()) return -EINVAL;
  int r = sd_bus_message_open_container(m, 'v', inner.signature().c_str());
  if (r >= 0) r = AppendValue(m, inner);
  return r < 0 ? r : sd_bus_message_close_container(m);
}

int ReadValue(sd_bus_message* m, Variant& out, DecodeBudget& budget) {
  // Each value costs one unit, containers included, before anything is read from the message.
  if (!budget.Take()) return kDecodeLimitExceeded;
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r <= 0) return r < 0 ? r : -EBADMSG;
  if (type != 'a' && type != 'r' && type != 'v' && type != 'e') return ReadBasic(m, type, out);
  // Copied because sd-bus owns the text, and it is needed again in MakeContainer, after nested
  // values have been peeked at.
  std::string inner = contents ? contents : "";
  // A packed array costs a single unit of the budget and no depth, however many elements it has.
  if (type == 'a' && inner.size() == 1 && IsPackedCode(inner[0])) {
    return WithPackedElement(inner[0], [&]<class T>() { return ReadPacked<T>(m, out); });
  }
  // Bounds the recursion through ReadItems: with a depth of 1 left, this container may be entered
  // but a generic one inside it is refused.
  if (budget.depth == 0) return kDecodeLimitExceeded;
  r = sd_bus_message_enter_container(m, type, contents);
  if (r == 0) r = -EBADMSG;
  std::vector<Variant> items;
  --budget.depth;
  if (r > 0) r = ReadItems(m, items, budget);
  // Restored on failure too, so that siblings read with the same budget start from the same depth.
  ++budget.depth;
  // Exiting is attempted only after all items were read. On any failure `out` is left as it was,
  // and the read position may be inside the container.
  if (r >= 0) r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  out = MakeContainer(type, inner, std::move(items));
  return 0;
}

// Stops at the first value that fails; those before it are already in the message.
int Append(sd_bus_message* m, const std::vector<Variant>& values) {
  for (const auto& v : values) {
    int r = AppendValue(m, v);
    if (r < 0) return r;
  }
  return 0;
}

int ReadBody(sd_bus_message* m, std::vector<Variant>& out) {
  DecodeBudget budget;
  // The 1 rewinds the whole message, not just the current container, so earlier partial reads
  // don't matter.
  int r = sd_bus_message_rewind(m, 1);
  if (r >= 0) r = ReadItems(m, out, budget);
  // Done after a failure as well, so the next reader starts at the beginning; its result does not
  // replace the decoding error in `r`.
  sd_bus_message_rewind(m, 1);
  return r;
}

int Snapshot(sd_bus_message* m, Message& out) {
  // The type comes first because FlagsOf depends on it.
  out.type = TypeOf(m);
  out.sender = OrEmpty(sd_bus_message_get_sender(m));
  out.destination = OrEmpty(sd_bus_message_get_destination(m));
  out.path = OrEmpty(sd_bus_message_get_path(m));
  out.interface = OrEmpty(sd_bus_message_get_interface(m));
  out.member = OrEmpty(sd_bus_message_get_member(m));
  const sd_bus_error* error = sd_bus_message_get_error(m);
  out.errorName = error ? OrEmpty(error->name) : "";
  out.signature = OrEmpty(sd_bus_message_get_signature(m, 1));
  out.flags = FlagsOf(m, out.type);
  sd_bus_message_get_cookie(m, &out.serial);
  sd_bus_message_get_reply_cookie(m, &out.replySerial);
  // ReadBody adds to the vector it is given, so old values must go first. The result is that of
  // the body alone: if decoding fails, the header fields are already filled in and `body` holds
  // the values read until then.
  out.body.clear();
  return ReadBody(m, out.body);
}

}  // namespace hardenix::bus::wire
