/*
 * Implements the worker's dynamic Value (null, bool, int, float, text, list, object) together with
 * its Key and Object types. Short texts and keys are stored inline as two words with a length
 * marker in byte 15, so equality and lookup compare two integers. Long texts, lists and objects
 * live in reference-counted heap nodes that copies share. An ObjectNode keeps its entries in
 * insertion order, first in an inline array and then in a chain of chunks. Every append goes
 * through next_slot and then finish_append, which keep the size and any hash index in step.
 * Entries are moved bit for bit, because they hold only bytes and node pointers.
 */
#include "worker/core/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <ostream>

#include "worker/core/errors.h"

namespace qv {

// adopt_object places the Object in raw_ by placement new, and launder lets the cast pointer reach
// that object. The const_cast is what lets const accessors such as as_object hand back a mutable
// Object.
Object& Value::object_ref() const noexcept {
  return *std::launder(reinterpret_cast<Object*>(const_cast<unsigned char*>(raw_)));
}

namespace detail {

// The header of a long text. The bytes follow it directly in the one allocation that make_text
// makes, so data() is this + 1, and there is no terminating NUL.
struct TextNode {
  std::uint32_t refs;  // not atomic (single-threaded worker)
  std::uint32_t unused;
  std::size_t size;
  char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
};

// The shared body of a list Value. Each copy of the Value adds a holder, so a push_back through
// one holder is seen by all of them.
struct ListNode {
  std::uint32_t refs;  // not atomic (single-threaded worker)
  List items;
};

// Open addressing over entry pointers (entries never move while the index lives; an erase drops
// it). The capacity is a power of two at least twice the entry count.
struct ObjectIndex {
  // capacity slots follow the header; build_index makes capacity at least 64.
  std::uint32_t capacity;
  std::uint32_t count;
  Object::Entry** slots() noexcept { return reinterpret_cast<Object::Entry**>(this + 1); }
};

}  // namespace detail

namespace {

using detail::Chunk;
using detail::ListNode;
using detail::ObjectIndex;
using detail::ObjectNode;
using detail::TextNode;
using Entry = Object::Entry;

// Objects this large get a hash index; smaller ones are searched by comparing inline key words.
constexpr std::uint32_t kIndexThreshold = 32;
// The number of inline entries for an object made without a size hint.
constexpr std::uint32_t kDefaultInline = 8;
// The smallest chunk that next_slot allocates.
constexpr std::uint32_t kMinChunk = 8;

// The message uses Python's type names, for example "expected int, got str".
[[noreturn]] void wrong_type(const char* wanted, const Value& v) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

std::string quoted(std::string_view key) {
  std::string out = "'";
  out.append(key);
  out += "'";
  return out;
}

// Allocates the header and the bytes together; the count starts at 1 for the caller's holder.
TextNode* make_text(std::string_view s) {
  auto* node = static_cast<TextNode*>(::operator new(sizeof(TextNode) + s.size()));
  node->refs = 1;
  node->unused = 0;
  node->size = s.size();
  std::memcpy(node->data(), s.data(), s.size());
  return node;
}

// Frees the node only when the last holder lets go.
void release_text(TextNode* node) noexcept {
  if (--node->refs == 0) ::operator delete(node);
}

// Reads from a possibly misaligned address through memcpy instead of a pointer cast.
template <class T>
T load(const char* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The two words of an inline text of at most 15 bytes: the bytes zero padded, `last` in byte 15.
// Fixed-size loads that overlap, rather than a copy of variable length, on the hot paths.
[[gnu::always_inline]] inline void pack_short(const char* p, std::size_t n, unsigned char last, std::uint64_t& w0,
                std::uint64_t& w1) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    w1 = 0;
    if (n >= 8) {
      w0 = load<std::uint64_t>(p);
      // The tail load reads bytes n-8..n-1, and the shift drops the 16-n of them already in w0.
      // For n = 10, bytes 2..9 are loaded, and shifting right by 48 bits leaves bytes 8 and 9 at
      // the bottom.
      if (n > 8) w1 = load<std::uint64_t>(p + n - 8) >> (8 * (16 - n));
    } else if (n >= 4) {
      // There are two overlapping 4-byte loads, the second shifted so its bytes land at n-4..n-1.
      // OR-ing the overlap changes nothing, because both loads hold the same bytes there.
      w0 = load<std::uint32_t>(p) | (std::uint64_t{load<std::uint32_t>(p + n - 4)} << (8 * (n - 4)));
    } else if (n >= 2) {
      w0 = load<std::uint16_t>(p) | (std::uint64_t{load<std::uint16_t>(p + n - 2)} << (8 * (n - 2)));
    } else {
      w0 = n ? static_cast<unsigned char>(p[0]) : 0;
    }
    // The marker becomes the top byte of w1. A text of exactly 15 bytes ends at byte 14, so the
    // marker never overlaps the data.
    w1 |= std::uint64_t{last} << 56;
  } else {
    // Other byte orders build the same 16-byte layout through a buffer.
    unsigned char raw[16] = {};
    std::memcpy(raw, p, n);
    raw[15] = last;
    std::memcpy(&w0, raw, 8);
    std::memcpy(&w1, raw + 8, 8);
  }
}

// A key being looked up, in the form stored keys take.
struct Probe {
  // A key of at most 15 bytes gets the words and length marker that Key's constructor gives it, so
  // a probe and a stored key compare word for word.
  explicit Probe(std::string_view key) : text(key), is_inline(key.size() <= 15) {
    if (is_inline) pack_short(key.data(), key.size(), static_cast<unsigned char>(key.size()), w0, w1);
  }
  std::string_view text;
  bool is_inline;
  std::uint64_t w0 = 0, w1 = 0;
};

// Folds both words into one hash. The final shift brings high bits down into the low bits that the
// index mask keeps.
std::uint64_t mix_words(std::uint64_t w0, std::uint64_t w1) noexcept {
  std::uint64_t h = (w0 ^ (w1 * 0xC2B2AE3D27D4EB4FULL)) * 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

// Whether a key is inline depends only on its length. Equal keys therefore always take the same
// branch, and they hash alike.
std::uint64_t hash_of(const Probe& p) noexcept {
  return p.is_inline ? mix_words(p.w0, p.w1) : std::hash<std::string_view>{}(p.text);
}

// Entries follow the header in the same allocation, and a capacity of 0 is raised to 1. The node
// starts with one holder, no chunks and no index.
ObjectNode* alloc_node(std::size_t inline_capacity) {
  const std::size_t cap = std::max<std::size_t>(inline_capacity, 1);
  auto* node = static_cast<ObjectNode*>(::operator new(sizeof(ObjectNode) + cap * sizeof(Entry)));
  node->refs = 1;
  node->size = 0;
  node->inline_capacity = static_cast<std::uint32_t>(cap);
  node->last_start = 0;
  node->chunks = nullptr;
  node->last = nullptr;
  node->index = nullptr;
  return node;
}

// operator delete on a null pointer does nothing, so a node without an index is fine here.
void drop_index(ObjectNode* node) noexcept {
  ::operator delete(node->index);
  node->index = nullptr;
}

// Calls f(entry) for every entry in order.
template <class F>
void for_each_entry(ObjectNode* node, F&& f) {
  // Walks the inline block and then each chunk, taking from each only as many slots as entries
  // remain. Chunks past the last entry are never read.
  std::uint32_t left = node->size;
  Entry* p = node->inline_entries();
  std::uint32_t in_block = std::min(left, node->inline_capacity);
  Chunk* next = node->chunks;
  while (left > 0) {
    for (std::uint32_t i = 0; i < in_block; ++i) f(p[i]);
    left -= in_block;
    if (left == 0) break;
    p = next->entries();
    in_block = std::min(left, next->capacity);
    next = next->next;
  }
}

// Destroys every entry and frees the chunks and the index; the node itself stays.
void clear_node(ObjectNode* node) noexcept {
  // The chain is saved first because the entry walk still needs it. The chunks are freed only
  // after every entry has been destroyed.
  Chunk* chunks = node->chunks;
  for_each_entry(node, [](Entry& e) { e.~Entry(); });
  node->size = 0;
  node->chunks = nullptr;
  node->last = nullptr;
  node->last_start = 0;
  drop_index(node);
  while (chunks) {
    Chunk* next = chunks->next;
    ::operator delete(chunks);
    chunks = next;
  }
}

// The last holder clears and frees the node; any other holder only drops the count.
void release_node(ObjectNode* node) noexcept {
  if (--node->refs != 0) return;
  clear_node(node);
  ::operator delete(node);
}

// Linear probing. The index is at most half full, so an empty slot exists and the loop ends.
void index_insert(ObjectIndex* index, Entry* e) noexcept {
  const std::uint32_t mask = index->capacity - 1;
  std::uint32_t i = static_cast<std::uint32_t>(hash_of(Probe(e->first.view()))) & mask;
  Entry** slots = index->slots();
  while (slots[i]) i = (i + 1) & mask;
  slots[i] = e;
  ++index->count;
}

void build_index(ObjectNode* node, std::uint32_t at_least) {
  // Doubling from 64 until capacity >= 2 * at_least keeps the load at most one half: 40 entries
  // get 128 slots.
  std::uint32_t capacity = 64;
  while (capacity < 2 * at_least) capacity *= 2;
  auto* index = static_cast<ObjectIndex*>(::operator new(sizeof(ObjectIndex) + capacity * sizeof(Entry*)));
  index->capacity = capacity;
  index->count = 0;
  std::memset(index->slots(), 0, capacity * sizeof(Entry*));
  // The old index is dropped only after the new one has been allocated, so a failed allocation
  // leaves the node as it was.
  drop_index(node);
  node->index = index;
  for_each_entry(node, [index](Entry& e) { index_insert(index, &e); });
}

// Storage for the entry at position `node->size`, allocating a chunk when every slot is taken.
Entry* next_slot(ObjectNode* node) {
  const std::uint32_t pos = node->size;
  // Fast paths: a slot in the inline block, or one inside the newest chunk.
  if (pos < node->inline_capacity) return node->inline_entries() + pos;
  if (node->last && pos >= node->last_start && pos < node->last_start + node->last->capacity)
    return node->last->entries() + (pos - node->last_start);
  // total is the number of slots that all current storage holds.
  const std::uint32_t total = node->last ? node->last_start + node->last->capacity : node->inline_capacity;
  if (pos >= total) {
    // A new chunk is as large as all storage before it, so storage doubles. With 8 inline slots
    // the chunks are 8, 16, 32 and so on.
    const std::uint32_t capacity = std::max(kMinChunk, total);
    auto* chunk = static_cast<Chunk*>(::operator new(sizeof(Chunk) + capacity * sizeof(Entry)));
    chunk->next = nullptr;
    chunk->capacity = capacity;
    chunk->unused = 0;
    if (node->last) node->last->next = chunk;
    else node->chunks = chunk;
    node->last = chunk;
    node->last_start = total;
    return chunk->entries();
  }
  // After an erase the next position can lie in an earlier chunk.
  std::uint32_t start = node->inline_capacity;
  // Chunk start positions are recomputed from the inline capacity onward.
  for (Chunk* c = node->chunks; c; start += c->capacity, c = c->next)
    if (pos < start + c->capacity) return c->entries() + (pos - start);
  return nullptr;  // unreachable: pos < total
}

// Counts the new entry and keeps an existing index in step. The index is rebuilt once an insert
// would pass half its capacity: with 32 entries in 64 slots, the 33rd rebuilds it at 128. An
// object without an index gets none here; find_entry builds one when it is needed.
void finish_append(ObjectNode* node, Entry* e) {
  ++node->size;
  if (node->index) {
    if (2 * (node->index->count + 1) > node->index->capacity) build_index(node, node->size);
    else index_insert(node->index, e);
  }
}

}  // namespace

// ---- Key ----

Key::Key(std::string_view text) {
  // Up to 15 bytes are stored inline with the length in byte 15. A longer key holds a TextNode
  // pointer, with kLong in byte 15.
  if (text.size() <= 15) {
    std::uint64_t w[2];
    pack_short(text.data(), text.size(), static_cast<unsigned char>(text.size()), w[0], w[1]);
    std::memcpy(raw_, w, sizeof raw_);
  } else {
    // The bytes around the pointer are zeroed, so every raw byte of a long key is set.
    std::memset(raw_, 0, sizeof raw_);
    TextNode* node = make_text(text);
    std::memcpy(raw_, &node, sizeof node);
    raw_[15] = kLong;
  }
}

// A copy shares a long key's node and counts itself as a holder.
Key::Key(const Key& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  if (!is_inline()) ++node()->refs;
}

// The source's bytes are zeroed, so it no longer refers to the node.
Key::Key(Key&& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  std::memset(other.raw_, 0, sizeof other.raw_);
}

Key::~Key() {
  if (!is_inline()) release_text(node());
}

std::string_view Key::view() const noexcept {
  // An inline key's length is its byte 15.
  if (is_inline()) return std::string_view(reinterpret_cast<const char*>(raw_), raw_[15]);
  TextNode* n = node();
  return std::string_view(n->data(), n->size);
}

bool operator==(const Key& a, const Key& b) noexcept {
  // Equal texts always take the same form, because the form depends only on length. So when either
  // key is inline, comparing the two words decides.
  if (a.is_inline() || b.is_inline()) return a.word(0) == b.word(0) && a.word(1) == b.word(1);
  return a.view() == b.view();
}

std::ostream& operator<<(std::ostream& out, const Key& key) { return out << key.view(); }

// ---- Value ----

Value::Value(unsigned long i) {
  // Values above INT64_MAX cannot be held as an int, and they are refused rather than wrapped.
  if (i > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large for a record value");
  set_scalar(kInt, static_cast<std::int64_t>(i));
}

Value::Value(unsigned long long i) {
  if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large for a record value");
  set_scalar(kInt, static_cast<std::int64_t>(i));
}

// A short text puts its length, together with the kSmallText flag, in the tag byte; as_string
// reads the length back from there.
void Value::set_text(std::string_view s) {
  if (s.size() <= kInlineText) {
    std::uint64_t w[2];
    pack_short(s.data(), s.size(), static_cast<unsigned char>(kSmallText | s.size()), w[0], w[1]);
    std::memcpy(raw_, w, sizeof raw_);
  } else {
    set_pointer(kLongText, make_text(s));
  }
}

// The list is moved into a new node with one holder.
Value::Value(List list) { set_pointer(kList, new ListNode{1, std::move(list)}); }

void Value::adopt_object(ObjectNode* node) noexcept {
  ::new (static_cast<void*>(raw_)) Object(node, Object::Adopt{});
  set_tag(kObject);
}

// Takes over the contents of the given pairs. The bitwise fast path needs fewer than
// kIndexThreshold keys, all inline and distinct. Otherwise each pair goes through set_key, so a
// repeated key keeps its first position and takes the later value.
Value Value::object_from(std::pair<Key, Value>* entries, std::size_t count) {
  Object obj;
  obj.node_ = alloc_node(count);
  if (!obj.take_distinct_short_keys(entries, count)) {
    for (std::size_t i = 0; i < count; ++i) obj.set_key(std::move(entries[i].first), std::move(entries[i].second));
  }
  Value out;
  out.adopt_object(obj.node_);
  // The node now belongs to out; clearing obj's pointer stops obj's destructor from releasing it.
  obj.node_ = nullptr;
  return out;
}

Value::Value(const Object& obj) {
  Object copy(obj);
  // An empty source gets a fresh node here, so every object Value has one.
  adopt_object(copy.ensure_node(kDefaultInline));
  copy.node_ = nullptr;
}

Value::Value(Object&& obj) {
  Object moved(std::move(obj));
  adopt_object(moved.ensure_node(kDefaultInline));
  moved.node_ = nullptr;
}

// Called after raw bytes have been copied from other. A long text or list only gains a holder,
// while an object is re-adopted from other's node so that both share it.
void Value::retain(const Value& other) noexcept {
  switch (tag()) {
    case kLongText: ++pointer<TextNode>()->refs; break;
    case kList: ++pointer<ListNode>()->refs; break;
    case kObject: {
      // An object moved out of its holder leaves no node; give it one so both stay one object.
      ObjectNode* node = other.object_ref().ensure_node(kDefaultInline);
      ++node->refs;
      adopt_object(node);
      break;
    }
    default: break;
  }
}

// An object's holder is the Object in raw_, so destroying that Object releases the node.
void Value::release_node() noexcept {
  switch (tag()) {
    case kLongText: release_text(pointer<TextNode>()); break;
    case kList: {
      ListNode* node = pointer<ListNode>();
      if (--node->refs == 0) delete node;
      break;
    }
    case kObject: object_ref().~Object(); break;
    default: break;
  }
}

Value& Value::operator=(const Value& other) noexcept {
  if (this != &other) {
    Value keep(other);  // `other` may live inside what this value releases
    release();
    move_from(keep);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Moving into a local first keeps other intact even if it lives inside what release() frees.
    Value keep(std::move(other));
    release();
    move_from(keep);
  }
  return *this;
}

Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> items) {
  // Room for the given keys; a larger record gets room for a couple more, which it often gets
  // right after (an optional key or two).
  const std::size_t n = items.size();
  // Three items get 3 slots, and ten items get 12.
  ObjectNode* node = alloc_node(n == 0 ? kDefaultInline : n < 8 ? n : n + 2);
  Value out;
  out.adopt_object(node);
  // Every entry fits inline: fill the slots in order, a repeated key taking the later value.
  Entry* entries = node->inline_entries();
  for (const auto& [k, v] : items) {
    Key key(k);
    Entry* same = nullptr;
    // A linear search among the entries placed so far; all of them are inline slots, so no chunk
    // is involved.
    for (std::uint32_t i = 0; i < node->size && !same; ++i)
      if (entries[i].first == key) same = entries + i;
    if (same) {
      // A repeated key keeps its first place and takes the later value.
      same->second = v;
    } else {
      ::new (static_cast<void*>(entries + node->size)) Entry{std::move(key), v};
      ++node->size;
    }
  }
  return out;
}

// These are Python's names, and they appear in the TypeError messages.
const char* Value::type_name() const noexcept {
  switch (type()) {
    case Type::Null: return "NoneType";
    case Type::Bool: return "bool";
    case Type::Int: return "int";
    case Type::Float: return "float";
    case Type::String: return "str";
    case Type::List: return "list";
    case Type::Object: return "dict";
  }
  return "unknown";
}

bool Value::as_bool() const {
  if (!is_bool()) wrong_type("bool", *this);
  return raw_[0] != 0;
}

std::int64_t Value::as_int() const {
  if (!is_int()) wrong_type("int", *this);
  std::int64_t i;
  // A scalar sits at the start of raw_; memcpy reads it without a pointer cast.
  std::memcpy(&i, raw_, sizeof i);
  return i;
}

double Value::as_float() const {
  if (!is_float()) wrong_type("float", *this);
  double d;
  std::memcpy(&d, raw_, sizeof d);
  return d;
}

// An int widens to double, which rounds integers above 2^53.
double Value::as_number() const {
  if (is_int()) return static_cast<double>(as_int());
  if (is_float()) return as_float();
  wrong_type("a number", *this);
}

std::string_view Value::as_string() const {
  const unsigned char t = tag();
  // A small text's tag carries the flag and the length; masking off the flag leaves the length.
  if (t & kSmallText) return std::string_view(reinterpret_cast<const char*>(raw_), t & ~kSmallText);
  if (t != kLongText) wrong_type("str", *this);
  TextNode* node = pointer<TextNode>();
  return std::string_view(node->data(), node->size);
}

List& Value::as_list() const& {
  if (!is_list()) wrong_type("list", *this);
  // Returns the shared list, so a change through it is seen by every copy of this value.
  return pointer<ListNode>()->items;
}

Object& Value::as_object() const& {
  if (!is_object()) wrong_type("dict", *this);
  return object_ref();
}

bool Value::truthy() const noexcept {
  switch (type()) {
    case Type::Null: return false;
    case Type::Bool: return raw_[0] != 0;
    case Type::Int: return as_int() != 0;
    case Type::Float: return as_float() != 0.0;  // NaN is true, as in Python
    case Type::String: return !as_string().empty();
    case Type::List: return !pointer<ListNode>()->items.empty();
    case Type::Object: return !object_ref().empty();
  }
  return false;
}

const Value& Value::at(std::string_view key) const& { return as_object().at(key); }
Value& Value::at(std::string_view key) & { return as_object().at(key); }

bool Value::contains(std::string_view key) const {
  return is_object() && object_ref().contains(key);
}

const Value* Value::find(std::string_view key) const& {
  return is_object() ? object_ref().find(key) : nullptr;
}

Value* Value::find(std::string_view key) & { return is_object() ? object_ref().find(key) : nullptr; }

// Throws TypeError when this is not an object. A missing key returns the fallback.
Value Value::get(std::string_view key, Value fallback) const {
  const Value* v = as_object().find(key);
  return v ? *v : fallback;
}

Value& Value::set(std::string_view key, Value value) & {
  as_object().set(key, std::move(value));
  return *this;
}

// The rvalue form lets a chain such as Value::object({...}).set(k, v) yield the finished value.
Value Value::set(std::string_view key, Value value) && {
  as_object().set(key, std::move(value));
  return std::move(*this);
}

Value& Value::operator[](std::string_view key) & { return as_object()[key]; }

const Value& Value::at(std::size_t index) const& {
  const List& l = as_list();
  // An index out of range throws KeyError.
  if (index >= l.size()) throw KeyError("list index out of range");
  return l[index];
}

Value& Value::at(std::size_t index) & {
  List& l = as_list();
  if (index >= l.size()) throw KeyError("list index out of range");
  return l[index];
}

std::size_t Value::checked_index(int index) {
  // A negative index is refused, not counted from the end as in Python.
  if (index < 0) throw KeyError("list index out of range");
  return static_cast<std::size_t>(index);
}

Value& Value::push_back(Value value) {
  List& l = as_list();
  l.push_back(std::move(value));
  // The returned reference points into the vector, and a later push may move the element.
  return l.back();
}

std::size_t Value::size() const {
  switch (type()) {
    // A text's size is its byte count.
    case Type::String: return as_string().size();
    case Type::List: return pointer<ListNode>()->items.size();
    case Type::Object: return object_ref().size();
    default: throw TypeError(std::string("object of type '") + type_name() + "' has no len()");
  }
}

// A list or object gets a new container that holds copies of the elements, which share their nodes
// with the originals. Any other value is copied as it is.
Value Value::shallow_copy() const {
  if (is_list()) return Value(List(as_list()));
  if (is_object()) return Value(Object(as_object()));
  return *this;
}

Value Value::deep_copy() const {
  if (is_list()) {
    List out;
    out.reserve(as_list().size());
    for (const Value& v : as_list()) out.push_back(v.deep_copy());
    return Value(std::move(out));
  }
  if (is_object()) {
    const Object& from = object_ref();
    Value out;
    // There is room for every entry inline, so next_slot never allocates a chunk.
    out.adopt_object(alloc_node(std::max<std::size_t>(from.size(), 1)));
    ObjectNode* node = out.object_ref().node_;
    // The keys are already distinct: no lookups.
    for (const auto& e : from) {
      Entry* slot = next_slot(node);
      ::new (static_cast<void*>(slot)) Entry{e.first, e.second.deep_copy()};
      finish_append(node, slot);
    }
    return out;
  }
  return *this;
}

bool Value::same_container(const Value& other) const noexcept {
  if (is_list() && other.is_list()) return pointer<ListNode>() == other.pointer<ListNode>();
  if (is_object() && other.is_object()) {
    const ObjectNode* a = object_ref().node_;
    const ObjectNode* b = other.object_ref().node_;
    // Two objects that both lack a node share nothing; they count as the same only when they are
    // the same Value.
    return a || b ? a == b : this == &other;
  }
  return false;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    // Mixed: compare exactly, as Python does (no rounding of large integers through double).
    const std::int64_t i = a.is_int() ? a.as_int() : b.as_int();
    const double d = a.is_float() ? a.as_float() : b.as_float();
    // A non-integral or non-finite float never equals an int.
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    // Outside int64's range the cast is undefined. -2^63 is representable and 2^63 is not, hence
    // the asymmetric bounds.
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == i;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.as_bool() == b.as_bool();
    case Value::Type::String: return a.as_string() == b.as_string();
    case Value::Type::List: {
      // A shared node is equal to itself without walking the elements.
      if (a.same_container(b)) return true;
      const List& la = a.as_list();
      const List& lb = b.as_list();
      if (la.size() != lb.size()) return false;
      for (std::size_t i = 0; i < la.size(); ++i)
        if (!(la[i] == lb[i])) return false;
      return true;
    }
    case Value::Type::Object: {
      if (a.same_container(b)) return true;
      const Object& oa = a.as_object();
      const Object& ob = b.as_object();
      if (oa.size() != ob.size()) return false;
      // Order is ignored: each key of a is looked up in b, and equal sizes with distinct keys make
      // that enough.
      for (const auto& [k, v] : oa) {
        const Value* other = ob.find(k);
        if (!other || !(v == *other)) return false;
      }
      return true;
    }
    default: return false;
  }
}

// ---- Object ----

Object::Object(std::initializer_list<std::pair<std::string_view, Value>> items) {
  // An empty list leaves the Object without a node until its first write.
  if (items.size() == 0) return;
  node_ = alloc_node(items.size());
  for (const auto& [k, v] : items) set_key(Key(k), v);
}

// Returns false, having taken nothing, unless there are fewer than kIndexThreshold keys and all
// are inline and distinct. The node must be empty and hold at least count inline slots.
bool Object::take_distinct_short_keys(std::pair<Key, Value>* entries, std::size_t count) {
  if (count >= kIndexThreshold) return false;
  for (std::size_t i = 0; i < count; ++i) {
    const Key& key = entries[i].first;
    if (!key.is_inline()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (entries[j].first.word(0) == key.word(0) && entries[j].first.word(1) == key.word(1)) return false;
  }
  // Keys and values hold only bytes and node pointers: they move bit for bit, and the moved-from
  // pairs are left as inline keys and nulls that own nothing.
  Entry* slots = node_->inline_entries();
  for (std::size_t i = 0; i < count; ++i) {
    std::memcpy(static_cast<void*>(&slots[i]), static_cast<const void*>(&entries[i].first), sizeof(Key));
    std::memcpy(static_cast<void*>(&slots[i].second), static_cast<const void*>(&entries[i].second), sizeof(Value));
    // Marking the source Value null stops its destructor from releasing the pointer it still
    // holds. The source key is inline and owns nothing.
    entries[i].second.set_tag(Value::kNull);
  }
  node_->size = static_cast<std::uint32_t>(count);
  return true;
}

Value& Object::set_key(Key&& key, Value value) {
  ObjectNode* node = ensure_node(kDefaultInline);
  Entry* found = nullptr;
  // A large object or a long key goes through find_entry and its index.
  if (node->size >= kIndexThreshold || !key.is_inline()) {
    found = find_entry(key.view());
  } else {
    // A small object and an inline key: compare words, no probe to build.
    const std::uint64_t w0 = key.word(0), w1 = key.word(1);
    for (Entry& e : *this) {
      if (e.first.word(0) == w0 && e.first.word(1) == w1) {
        found = &e;
        break;
      }
    }
  }
  if (found) {
    found->second = std::move(value);
    return found->second;
  }
  Entry* slot = next_slot(node);
  ::new (static_cast<void*>(slot)) Entry{std::move(key), std::move(value)};
  finish_append(node, slot);
  return slot->second;
}

Object::Object(const Object& other) {
  if (other.empty()) return;
  node_ = alloc_node(other.size());
  // Copying an entry shares any long text, list or object inside it with the source.
  for (const Entry& e : other) {
    Entry* slot = next_slot(node_);
    ::new (static_cast<void*>(slot)) Entry{e.first, e.second};
    finish_append(node_, slot);
  }
}

Object::Object(Object&& other) noexcept {
  if (!other.node_) return;
  // A sole holder hands over its node directly.
  if (other.node_->refs == 1) {
    node_ = other.node_;
    other.node_ = nullptr;
    return;
  }
  // The source is shared through values: its entries move here and every holder sees it empty.
  node_ = alloc_node(std::max<std::uint32_t>(other.node_->size, 1));
  take_entries(other);
}

Object& Object::operator=(const Object& other) {
  // Assigning from an Object that shares this node changes nothing.
  if (this == &other || (node_ && node_ == other.node_)) return *this;
  Object copy(other);  // first: `other` may live inside an entry that clearing releases
  clear();
  take_entries(copy);
  return *this;
}

Object& Object::operator=(Object&& other) {
  if (this == &other) return *this;
  Object moved(std::move(other));
  clear();
  take_entries(moved);
  return *this;
}

Object::~Object() {
  if (node_) release_node(node_);
}

ObjectNode* Object::ensure_node(std::size_t capacity) {
  if (!node_) node_ = alloc_node(capacity);
  return node_;
}

void Object::clear() noexcept {
  if (node_) clear_node(node_);
}

// Appends from's entries bit for bit and leaves from empty. from's size is zeroed first, so
// clear_node frees its chunks and index without destroying the moved entries.
void Object::take_entries(Object& from) noexcept {
  if (!from.node_ || from.node_->size == 0) return;
  ObjectNode* node = ensure_node(from.node_->size);
  // Entries are moved bit for bit: keys and values hold only bytes and node pointers.
  for_each_entry(from.node_, [node](Entry& e) {
    Entry* slot = next_slot(node);
    std::memcpy(static_cast<void*>(slot), static_cast<const void*>(&e), sizeof(Entry));
    finish_append(node, slot);
  });
  ObjectNode* source = from.node_;
  source->size = 0;  // nothing left to destroy there
  clear_node(source);
}

Object::Entry* Object::find_entry(std::string_view key) const {
  if (!node_ || node_->size == 0) return nullptr;
  const Probe probe(key);
  // A key of up to 15 bytes is stored inline and equals the probe word for word; a longer one is
  // never inline.
  const auto matches = [&probe](const Entry& e) {
    if (probe.is_inline) return e.first.word(0) == probe.w0 && e.first.word(1) == probe.w1;
    return !e.first.is_inline() && e.first.view() == probe.text;
  };
  // At kIndexThreshold entries or more, the index is built by the first lookup that needs it and
  // kept until an erase drops it.
  if (node_->size >= kIndexThreshold) {
    if (!node_->index) build_index(node_, node_->size);
    ObjectIndex* index = node_->index;
    const std::uint32_t mask = index->capacity - 1;
    Entry** slots = index->slots();
    // Probing ends at the first empty slot, which exists because the index is at most half full.
    for (std::uint32_t i = static_cast<std::uint32_t>(hash_of(probe)) & mask; slots[i]; i = (i + 1) & mask)
      if (matches(*slots[i])) return slots[i];
    return nullptr;
  }
  std::uint32_t left = node_->size;
  Entry* p = node_->inline_entries();
  std::uint32_t in_block = std::min(left, node_->inline_capacity);
  Chunk* next = node_->chunks;
  for (;;) {
    for (std::uint32_t i = 0; i < in_block; ++i)
      if (matches(p[i])) return p + i;
    left -= in_block;
    if (left == 0) return nullptr;
    p = next->entries();
    in_block = std::min(left, next->capacity);
    next = next->next;
  }
}

const Value* Object::find(std::string_view key) const {
  Entry* e = find_entry(key);
  return e ? &e->second : nullptr;
}

Value* Object::find(std::string_view key) {
  Entry* e = find_entry(key);
  return e ? &e->second : nullptr;
}

const Value& Object::at(std::string_view key) const {
  const Value* v = find(key);
  if (!v) throw KeyError(quoted(key));
  return *v;
}

Value& Object::at(std::string_view key) {
  Value* v = find(key);
  if (!v) throw KeyError(quoted(key));
  return *v;
}

// There is no duplicate check: the caller must know the key is absent, as set and operator[] do.
Object::Entry& Object::append(std::string_view key, Value value) {
  ObjectNode* node = ensure_node(kDefaultInline);
  Entry* slot = next_slot(node);
  ::new (static_cast<void*>(slot)) Entry{Key(key), std::move(value)};
  finish_append(node, slot);
  return *slot;
}

Value& Object::set(std::string_view key, Value value) {
  if (Entry* e = find_entry(key)) {
    e->second = std::move(value);
    return e->second;
  }
  return append(key, std::move(value)).second;
}

Value& Object::operator[](std::string_view key) {
  if (Entry* e = find_entry(key)) return e->second;
  return append(key, Value()).second;
}

bool Object::erase(std::string_view key) {
  Entry* target = find_entry(key);
  if (!target) return false;
  // Later entries move down one place (bit for bit), as a list's would.
  iterator it = begin();
  while (&*it != target) ++it;
  target->~Entry();
  iterator next = it;
  ++next;
  for (; next != end(); ++it, ++next)
    std::memcpy(static_cast<void*>(&*it), static_cast<const void*>(&*next), sizeof(Entry));
  // The final slot keeps a bitwise duplicate that size no longer counts, so nothing destroys it
  // twice.
  --node_->size;
  // The shift leaves the index's pointers stale; a later lookup on a large object rebuilds it.
  drop_index(node_);
  return true;
}

std::vector<std::string> Object::keys() const {
  std::vector<std::string> out;
  out.reserve(size());
  // The keys come in insertion order.
  for (const Entry& e : *this) out.emplace_back(e.first.view());
  return out;
}

}  // namespace qv
