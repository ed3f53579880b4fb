// The worker's one dynamic value type. Records are string-keyed, keep their build order, tell
// integers from floats, and are sometimes shared between holders (two corridor edges hold one
// corridor record, and a key added later is seen through both), so lists and objects are held by
// shared reference. Copying a Value shares its list or object; `shallow_copy()` and `deep_copy()`
// make new ones where a rule says "copy".
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv {

class Value;
class Object;
using List = std::vector<Value>;

class Value {
 public:
  enum class Type { Null, Bool, Int, Float, String, List, Object };

  Value() noexcept : data_(std::monostate{}) {}
  Value(std::nullptr_t) noexcept : data_(std::monostate{}) {}
  Value(bool b) noexcept : data_(b) {}
  Value(int i) noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(long i) noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(long long i) noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) noexcept : data_(static_cast<std::int64_t>(i)) {}
  Value(unsigned long i);       // refuses values above INT64_MAX
  Value(unsigned long long i);  // refuses values above INT64_MAX
  Value(double d) noexcept : data_(d) {}
  Value(float d) noexcept : data_(static_cast<double>(d)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(std::string s) noexcept : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(List list);    // a new shared list holding `list`
  Value(const Object& obj);  // a new shared object holding a copy of `obj`
  Value(Object&& obj);       // a new shared object holding `obj`'s entries

  // Fresh empty or initialised containers: Value::object({{"kind", "support"}, {"price", 10.5}}).
  static Value list(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<std::pair<std::string, Value>> items = {});

  Type type() const noexcept { return static_cast<Type>(data_.index()); }
  // Python's type names ("NoneType", "bool", "int", "float", "str", "list", "dict") for messages.
  const char* type_name() const noexcept;

  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_int() const noexcept { return type() == Type::Int; }
  bool is_float() const noexcept { return type() == Type::Float; }
  // int or float; a bool is not a number here, as the readers of chart values require.
  bool is_number() const noexcept { return is_int() || is_float(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_list() const noexcept { return type() == Type::List; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Checked access: the wrong type raises TypeError with a message naming both types.
  bool as_bool() const;
  std::int64_t as_int() const;       // Int only
  double as_float() const;           // Float only
  double as_number() const;          // Int or Float, as a double
  const std::string& as_string() const;
  List& as_list() const;             // the shared list (mutations are seen by every holder)
  Object& as_object() const;         // the shared object

  // Python truthiness: null, false, 0, 0.0, "", [] and {} are false.
  bool truthy() const noexcept;

  // Object shortcuts (TypeError on a non-object, KeyError on a missing key for `at`).
  const Value& at(std::string_view key) const;
  Value& at(std::string_view key);
  bool contains(std::string_view key) const;     // false for non-objects
  const Value* find(std::string_view key) const; // nullptr when absent or not an object
  Value* find(std::string_view key);
  // The value under `key`, or `fallback` when the key is absent (a present null is returned).
  Value get(std::string_view key, Value fallback = Value()) const;
  // Assigns: an existing key keeps its place, a new key goes last. Returns *this for chaining.
  Value& set(std::string_view key, Value value);
  // Object: get-or-insert-null; the inserted key goes last.
  Value& operator[](std::string_view key);
  Value& operator[](const char* key) { return (*this)[std::string_view(key)]; }

  // List shortcuts (TypeError on a non-list, IndexError-like KeyError out of range).
  const Value& at(std::size_t index) const;
  Value& at(std::size_t index);
  Value& operator[](std::size_t index) { return at(index); }
  const Value& operator[](std::size_t index) const { return at(index); }
  // Plain int literals (`levels[0]`) would otherwise be ambiguous with the key overloads.
  Value& operator[](int index) { return at(checked_index(index)); }
  const Value& operator[](int index) const { return at(checked_index(index)); }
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
  static std::size_t checked_index(int index);

  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::shared_ptr<List>,
               std::shared_ptr<Object>>
      data_;
};

// An insertion-ordered string-keyed map. Lookup is linear for small records and indexed for large
// ones, so documents with thousands of keys stay fast.
class Object {
 public:
  using Entry = std::pair<std::string, Value>;
  using iterator = std::deque<Entry>::iterator;
  using const_iterator = std::deque<Entry>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Entry> items);
  Object(const Object& other) : entries_(other.entries_) {}
  Object(Object&& other) noexcept = default;
  Object& operator=(const Object& other) {
    if (this != &other) {
      entries_ = other.entries_;
      index_.reset();
    }
    return *this;
  }
  Object& operator=(Object&& other) noexcept = default;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  bool contains(std::string_view key) const { return index_of(key) != npos; }
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  const Value& at(std::string_view key) const;  // KeyError when absent
  Value& at(std::string_view key);
  Value& set(std::string_view key, Value value);  // returns the stored value
  Value& operator[](std::string_view key);        // get-or-insert-null
  bool erase(std::string_view key);                // true when the key was present
  std::vector<std::string> keys() const;

  iterator begin() noexcept { return entries_.begin(); }
  iterator end() noexcept { return entries_.end(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  std::size_t index_of(std::string_view key) const;
  void rebuild_index() const;

  // A deque, so references to values stay valid while keys are added (`o["a"] = o["b"]`).
  std::deque<Entry> entries_;
  // Built lazily once the object is large; maps key to position in `entries_`.
  mutable std::unique_ptr<std::map<std::string, std::size_t, std::less<>>> index_;
};

}  // namespace qv
