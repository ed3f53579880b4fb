// The worker's one dynamic value type. Records are string-keyed, keep their build order, tell
// integers from floats, and are sometimes shared between holders (two corridor edges hold one
// corridor record, and a key added later is seen through both), so lists and objects are held by
// shared reference. Copying a Value shares its list or object; `shallow_copy()` and `deep_copy()`
// make new ones where a rule says "copy".
//
// Representation: a Value is 16 bytes, a tag and an inline bool, integer, float or text of up to 15
// bytes, or a pointer to a reference-counted node (a longer text, immutable and shared by every
// copy; a list; an object). An object is one allocation holding its first entries; further entries
// go to chunks that never move, so references to values stay valid while keys are added. Keys of up
// to 15 bytes are stored inline and compared as two words; large objects get a hash index.
//
// The reference counts are plain integers, not atomics: the worker is single-threaded, and a Value
// (or anything it holds) must never be shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv {

class Value;
class Object;
using List = std::vector<Value>;

namespace detail {
struct TextNode;    // an immutable text longer than the inline room, shared by every copy
struct ListNode;    // a list and its reference count
struct ObjectNode;  // an object's entries, reference count, chunks and index
struct Chunk;
struct ObjectIndex;
}  // namespace detail

// The key of an object entry: up to 15 bytes inline (zero padded, length in the last byte, so two
// keys compare as two words), a longer one as shared immutable text. It reads as a string_view:
// `std::string_view(key)`, `std::string(key)`, `key == "price"`.
class Key {
 public:
  Key() noexcept { std::memset(raw_, 0, sizeof raw_); }
  explicit Key(std::string_view text);
  Key(const Key& other) noexcept;
  Key(Key&& other) noexcept;
  Key& operator=(const Key&) = delete;
  ~Key();

  std::string_view view() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }

  friend bool operator==(const Key& a, const Key& b) noexcept;
  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const Key& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator<(const Key& a, const Key& b) noexcept { return a.view() < b.view(); }

 private:
  friend class Object;
  static constexpr unsigned char kLong = 0xFF;
  bool is_inline() const noexcept { return raw_[15] != kLong; }
  detail::TextNode* node() const noexcept {
    detail::TextNode* n;
    std::memcpy(&n, raw_, sizeof n);
    return n;
  }
  std::uint64_t word(int i) const noexcept {
    std::uint64_t w;
    std::memcpy(&w, raw_ + 8 * i, sizeof w);
    return w;
  }

  alignas(8) unsigned char raw_[16];
};

std::ostream& operator<<(std::ostream& out, const Key& key);

class Value {
 public:
  enum class Type : std::uint8_t { Null, Bool, Int, Float, String, List, Object };

  Value() noexcept { set_tag(kNull); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { set_scalar(kBool, static_cast<std::int64_t>(b)); }
  Value(int i) noexcept { set_scalar(kInt, static_cast<std::int64_t>(i)); }
  Value(long i) noexcept { set_scalar(kInt, static_cast<std::int64_t>(i)); }
  Value(long long i) noexcept { set_scalar(kInt, static_cast<std::int64_t>(i)); }
  Value(unsigned i) noexcept { set_scalar(kInt, static_cast<std::int64_t>(i)); }
  Value(unsigned long i);       // refuses values above INT64_MAX
  Value(unsigned long long i);  // refuses values above INT64_MAX
  Value(double d) noexcept { set_float(d); }
  Value(float d) noexcept { set_float(static_cast<double>(d)); }
  Value(const char* s) { set_text(std::string_view(s)); }
  Value(const std::string& s) { set_text(s); }
  Value(std::string_view s) { set_text(s); }
  Value(List list);          // a new shared list holding `list`
  Value(const Object& obj);  // a new shared object holding a copy of `obj`
  Value(Object&& obj);       // a new shared object holding `obj`'s entries

  Value(const Value& other) noexcept { copy_from(other); }
  Value(Value&& other) noexcept { move_from(other); }
  Value& operator=(const Value& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value() { release(); }

  // Fresh empty or initialised containers: Value::object({{"kind", "support"}, {"price", 10.5}}).
  static Value list(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> items = {});
  // An object of the `count` entries at `entries` (moved from, in order) in one allocation of that
  // size, for readers that hold an object's entries before they build it. A repeated key keeps
  // its first place and takes the last value.
  static Value object_from(std::pair<Key, Value>* entries, std::size_t count);

  Type type() const noexcept {
    const unsigned char t = tag();
    return (t & kSmallText) ? Type::String : static_cast<Type>(t);
  }
  // Python's type names ("NoneType", "bool", "int", "float", "str", "list", "dict") for messages.
  const char* type_name() const noexcept;

  bool is_null() const noexcept { return tag() == kNull; }
  bool is_bool() const noexcept { return tag() == kBool; }
  bool is_int() const noexcept { return tag() == kInt; }
  bool is_float() const noexcept { return tag() == kFloat; }
  // int or float; a bool is not a number here, as the readers of chart values require.
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_list() const noexcept { return tag() == kList; }
  bool is_object() const noexcept { return tag() == kObject; }

  // Checked access: the wrong type raises TypeError with a message naming both types.
  bool as_bool() const;
  std::int64_t as_int() const;       // Int only
  double as_float() const;           // Float only
  double as_number() const;          // Int or Float, as a double
  // The text; valid while this Value (or, for a long text, any copy of it) lives unchanged.
  std::string_view as_string() const;
  // The shared list / object (mutations are seen by every holder). Not on a temporary: the
  // reference would outlive the holder (`for (x : f().as_list())`); name the Value first.
  List& as_list() const&;
  List& as_list() const&& = delete;
  Object& as_object() const&;
  Object& as_object() const&& = delete;

  // Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const noexcept;

  // Object shortcuts (TypeError on a non-object, KeyError on a missing key for `at`).
  const Value& at(std::string_view key) const&;
  Value& at(std::string_view key) &;
  Value& at(std::string_view key) && = delete;
  const Value& at(std::string_view key) const&& = delete;
  bool contains(std::string_view key) const;     // false for non-objects
  const Value* find(std::string_view key) const&; // nullptr when absent or not an object
  Value* find(std::string_view key) &;
  Value* find(std::string_view key) && = delete;
  const Value* find(std::string_view key) const&& = delete;
  // The value under `key`, or `fallback` when the key is absent (a present null is returned).
  Value get(std::string_view key, Value fallback = Value()) const;
  // Assigns: an existing key keeps its place, a new key goes last. Returns *this for chaining (a
  // temporary returns itself by value).
  Value& set(std::string_view key, Value value) &;
  Value set(std::string_view key, Value value) &&;
  // Object: get-or-insert-null; the inserted key goes last.
  Value& operator[](std::string_view key) &;
  Value& operator[](std::string_view key) && = delete;
  Value& operator[](const char* key) & { return (*this)[std::string_view(key)]; }
  Value& operator[](const char* key) && = delete;

  // List shortcuts (TypeError on a non-list, IndexError-like KeyError out of range).
  const Value& at(std::size_t index) const&;
  Value& at(std::size_t index) &;
  Value& at(std::size_t index) && = delete;
  const Value& at(std::size_t index) const&& = delete;
  Value& operator[](std::size_t index) & { return at(index); }
  const Value& operator[](std::size_t index) const& { return at(index); }
  Value& operator[](std::size_t index) && = delete;
  const Value& operator[](std::size_t index) const&& = delete;
  // Plain int literals (`levels[0]`) would otherwise be ambiguous with the key overloads.
  Value& operator[](int index) & { return at(checked_index(index)); }
  const Value& operator[](int index) const& { return at(checked_index(index)); }
  Value& operator[](int index) && = delete;
  const Value& operator[](int index) const&& = delete;
  Value& push_back(Value value);

  // Number of items of a list, keys of an object, bytes of a string; TypeError otherwise.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // A new container with the same items (items themselves shared) / a fully independent copy.
  Value shallow_copy() const;
  Value deep_copy() const;

  // True when both hold the same shared list or object (Python's `is` for containers).
  bool same_container(const Value& other) const noexcept;

  // Deep equality: objects compare without regard to key order, numbers by value (1 == 1.0),
  // bools only with bools, NaN never equal.
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }

 private:
  friend class Object;

  // Tags: the Type values, or kSmallText plus the length of an inline text.
  static constexpr unsigned char kNull = 0, kBool = 1, kInt = 2, kFloat = 3, kLongText = 4,
                                 kList = 5, kObject = 6, kSmallText = 0x80;
  static constexpr std::size_t kInlineText = 15;

  static std::size_t checked_index(int index);

  unsigned char tag() const noexcept { return raw_[15]; }
  void set_tag(unsigned char t) noexcept { raw_[15] = t; }
  void set_scalar(unsigned char t, std::int64_t v) noexcept {
    std::memcpy(raw_, &v, sizeof v);
    set_tag(t);
  }
  void set_float(double d) noexcept {
    std::memcpy(raw_, &d, sizeof d);
    set_tag(kFloat);
  }
  void set_text(std::string_view s);
  template <class T>
  T* pointer() const noexcept {
    T* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  template <class T>
  void set_pointer(unsigned char t, T* p) noexcept {
    std::memcpy(raw_, &p, sizeof p);
    set_tag(t);
  }
  // Defined where Object is complete (clang refuses std::launder on an incomplete type).
  Object& object_ref() const noexcept;
  void adopt_object(detail::ObjectNode* node) noexcept;  // takes over one reference
  // Scalars and inline texts are plain bytes; only the node kinds need counting.
  bool holds_node() const noexcept { return tag() >= kLongText && tag() <= kObject; }
  void copy_from(const Value& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    if (holds_node()) retain(other);
  }
  void move_from(Value& other) noexcept {
    // Every kind moves bit for bit (an object's handle is one node pointer).
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.set_tag(kNull);
  }
  void release() noexcept {
    if (holds_node()) release_node();
  }
  void retain(const Value& other) noexcept;  // one more holder of other's node (after a byte copy)
  void release_node() noexcept;  // one holder fewer

  alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Key) == 16);

// An insertion-ordered string-keyed map. Lookup is linear over inline keys for small records and
// hashed for large ones. Copying an Object copies its entries (the values themselves are shared as
// copying a Value shares them); a Value holding an object shares it.
class Object {
 public:
  // An entry: `for (auto& [key, value] : obj)`; the key cannot be changed, the value can.
  struct Entry {
    const Key first;
    Value second;
  };

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;

    Iterator() = default;
    template <bool C = Const, class = std::enable_if_t<C>>
    Iterator(const Iterator<false>& other)  // NOLINT: iterator to const_iterator
        : p_(other.p_), block_end_(other.block_end_), next_(other.next_), left_(other.left_) {}

    reference operator*() const noexcept { return *p_; }
    pointer operator->() const noexcept { return p_; }
    Iterator& operator++() noexcept {
      advance();
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      advance();
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.left_ == b.left_; }

   private:
    friend class Object;
    friend class Iterator<!Const>;
    void advance() noexcept;

    Entry* p_ = nullptr;
    Entry* block_end_ = nullptr;
    detail::Chunk* next_ = nullptr;
    std::size_t left_ = 0;  // entries from this one to the end
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  Object() noexcept = default;
  Object(std::initializer_list<std::pair<std::string_view, Value>> items);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  // Assignment replaces the entries of this object (every holder of it sees the new ones).
  Object& operator=(const Object& other);
  Object& operator=(Object&& other);
  ~Object();

  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  bool contains(std::string_view key) const { return find_entry(key) != nullptr; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value& at(std::string_view key) const;  // KeyError when absent
  Value& at(std::string_view key);
  Value& set(std::string_view key, Value value);  // returns the stored value
  Value& operator[](std::string_view key);        // get-or-insert-null
  bool erase(std::string_view key);                // true when the key was present
  std::vector<std::string> keys() const;

  iterator begin() noexcept;
  iterator end() noexcept { return iterator(); }
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept { return const_iterator(); }

 private:
  friend class Value;
  struct Adopt {};
  Object(detail::ObjectNode* node, Adopt) noexcept : node_(node) {}

  Entry* find_entry(std::string_view key) const;
  Entry& append(std::string_view key, Value value);  // the key must be absent
  Value& set_key(Key&& key, Value value);           // set() with the key already built
  // Moves `count` entries into a fresh node of at least that inline capacity when their keys are
  // all short and distinct and there are too few for an index; false (nothing moved) otherwise.
  bool take_distinct_short_keys(std::pair<Key, Value>* entries, std::size_t count);
  detail::ObjectNode* ensure_node(std::size_t capacity);
  void clear() noexcept;
  void take_entries(Object& from) noexcept;  // appends `from`'s entries, leaving it empty

  detail::ObjectNode* node_ = nullptr;  // null for an empty object that never held a key
};

namespace detail {

// Entries beyond an object's inline ones; a chunk never moves once allocated.
struct Chunk {
  Chunk* next;
  std::uint32_t capacity;
  std::uint32_t unused;
  Object::Entry* entries() noexcept { return reinterpret_cast<Object::Entry*>(this + 1); }
};

struct ObjectNode {
  std::uint32_t refs;             // holders; not atomic (single-threaded worker)
  std::uint32_t size;             // entries, in order: inline first, then chunk by chunk
  std::uint32_t inline_capacity;  // at least 1
  std::uint32_t last_start;       // position of the first entry of `last`
  Chunk* chunks;                  // the first chunk, or null
  Chunk* last;                    // the last chunk, or null
  ObjectIndex* index;             // built once the object is large; null otherwise
  Object::Entry* inline_entries() noexcept { return reinterpret_cast<Object::Entry*>(this + 1); }
};

static_assert(sizeof(Chunk) % alignof(Object::Entry) == 0);
static_assert(sizeof(ObjectNode) % alignof(Object::Entry) == 0);

}  // namespace detail

template <bool Const>
void Object::Iterator<Const>::advance() noexcept {
  if (--left_ == 0) return;
  ++p_;
  if (p_ == block_end_) {
    p_ = next_->entries();
    block_end_ = p_ + next_->capacity;
    next_ = next_->next;
  }
}

inline std::size_t Object::size() const noexcept { return node_ ? node_->size : 0; }

inline Object::iterator Object::begin() noexcept {
  iterator it;
  if (!node_ || node_->size == 0) return it;
  it.p_ = node_->inline_entries();
  it.block_end_ = it.p_ + node_->inline_capacity;
  it.next_ = node_->chunks;
  it.left_ = node_->size;
  return it;
}

inline Object::const_iterator Object::begin() const noexcept {
  return const_cast<Object*>(this)->begin();
}

}  // namespace qv
