#include "worker/core/value.h"

#include <cmath>
#include <limits>

#include "worker/core/errors.h"

namespace qv {

namespace {

constexpr std::size_t kIndexThreshold = 16;

[[noreturn]] void wrong_type(const char* wanted, const Value& v) {
  throw TypeError(std::string("expected ") + wanted + ", got " + v.type_name());
}

std::string quoted(std::string_view key) {
  std::string out = "'";
  out.append(key);
  out += "'";
  return out;
}

}  // namespace

Value::Value(unsigned long i) {
  if (i > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large for a record value");
  data_ = static_cast<std::int64_t>(i);
}

Value::Value(unsigned long long i) {
  if (i > static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
    throw ValueError("integer too large for a record value");
  data_ = static_cast<std::int64_t>(i);
}

Value::Value(List list) : data_(std::make_shared<List>(std::move(list))) {}
Value::Value(const Object& obj) : data_(std::make_shared<Object>(obj)) {}
Value::Value(Object&& obj) : data_(std::make_shared<Object>(std::move(obj))) {}

Value Value::list(std::initializer_list<Value> items) { return Value(List(items)); }

Value Value::object(std::initializer_list<std::pair<std::string, Value>> items) {
  // Built in place: moving an Object costs its deque a fresh allocation.
  auto obj = std::make_shared<Object>();
  for (const auto& [k, v] : items) obj->set(k, v);
  Value out;
  out.data_ = std::move(obj);
  return out;
}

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
  return std::get<bool>(data_);
}

std::int64_t Value::as_int() const {
  if (!is_int()) wrong_type("int", *this);
  return std::get<std::int64_t>(data_);
}

double Value::as_float() const {
  if (!is_float()) wrong_type("float", *this);
  return std::get<double>(data_);
}

double Value::as_number() const {
  if (is_int()) return static_cast<double>(std::get<std::int64_t>(data_));
  if (is_float()) return std::get<double>(data_);
  wrong_type("a number", *this);
}

const std::string& Value::as_string() const {
  if (!is_string()) wrong_type("str", *this);
  return std::get<std::string>(data_);
}

List& Value::as_list() const {
  if (!is_list()) wrong_type("list", *this);
  return *std::get<std::shared_ptr<List>>(data_);
}

Object& Value::as_object() const {
  if (!is_object()) wrong_type("dict", *this);
  return *std::get<std::shared_ptr<Object>>(data_);
}

bool Value::truthy() const noexcept {
  switch (type()) {
    case Type::Null: return false;
    case Type::Bool: return std::get<bool>(data_);
    case Type::Int: return std::get<std::int64_t>(data_) != 0;
    case Type::Float: return std::get<double>(data_) != 0.0;  // NaN is true, as in Python
    case Type::String: return !std::get<std::string>(data_).empty();
    case Type::List: return !std::get<std::shared_ptr<List>>(data_)->empty();
    case Type::Object: return !std::get<std::shared_ptr<Object>>(data_)->empty();
  }
  return false;
}

const Value& Value::at(std::string_view key) const { return as_object().at(key); }
Value& Value::at(std::string_view key) { return as_object().at(key); }

bool Value::contains(std::string_view key) const {
  return is_object() && as_object().contains(key);
}

const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

Value* Value::find(std::string_view key) { return is_object() ? as_object().find(key) : nullptr; }

Value Value::get(std::string_view key, Value fallback) const {
  const Value* v = as_object().find(key);
  return v ? *v : fallback;
}

Value& Value::set(std::string_view key, Value value) {
  as_object().set(key, std::move(value));
  return *this;
}

Value& Value::operator[](std::string_view key) { return as_object()[key]; }

const Value& Value::at(std::size_t index) const {
  const List& l = as_list();
  if (index >= l.size()) throw KeyError("list index out of range");
  return l[index];
}

Value& Value::at(std::size_t index) {
  List& l = as_list();
  if (index >= l.size()) throw KeyError("list index out of range");
  return l[index];
}

std::size_t Value::checked_index(int index) {
  if (index < 0) throw KeyError("list index out of range");
  return static_cast<std::size_t>(index);
}

Value& Value::push_back(Value value) {
  List& l = as_list();
  l.push_back(std::move(value));
  return l.back();
}

std::size_t Value::size() const {
  switch (type()) {
    case Type::String: return std::get<std::string>(data_).size();
    case Type::List: return std::get<std::shared_ptr<List>>(data_)->size();
    case Type::Object: return std::get<std::shared_ptr<Object>>(data_)->size();
    default: throw TypeError(std::string("object of type '") + type_name() + "' has no len()");
  }
}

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
    Object out;
    for (const auto& [k, v] : as_object()) out.set(k, v.deep_copy());
    return Value(std::move(out));
  }
  return *this;
}

bool Value::same_container(const Value& other) const noexcept {
  if (is_list() && other.is_list())
    return std::get<std::shared_ptr<List>>(data_) == std::get<std::shared_ptr<List>>(other.data_);
  if (is_object() && other.is_object())
    return std::get<std::shared_ptr<Object>>(data_) ==
           std::get<std::shared_ptr<Object>>(other.data_);
  return false;
}

bool operator==(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int()) return a.as_int() == b.as_int();
    if (a.is_float() && b.is_float()) return a.as_float() == b.as_float();
    // Mixed: compare exactly, as Python does (no rounding of large integers through double).
    const std::int64_t i = a.is_int() ? a.as_int() : b.as_int();
    const double d = a.is_float() ? a.as_float() : b.as_float();
    if (!std::isfinite(d) || d != std::trunc(d)) return false;
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
    return static_cast<std::int64_t>(d) == i;
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::Null: return true;
    case Value::Type::Bool: return a.as_bool() == b.as_bool();
    case Value::Type::String: return a.as_string() == b.as_string();
    case Value::Type::List: {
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

Object::Object(std::initializer_list<Entry> items) {
  for (const auto& [k, v] : items) set(k, v);
}

void Object::rebuild_index() const {
  index_ = std::make_unique<std::map<std::string, std::size_t, std::less<>>>();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
}

std::size_t Object::index_of(std::string_view key) const {
  if (entries_.size() >= kIndexThreshold) {
    if (!index_) rebuild_index();
    auto it = index_->find(key);
    return it == index_->end() ? npos : it->second;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].first == key) return i;
  return npos;
}

const Value* Object::find(std::string_view key) const {
  std::size_t i = index_of(key);
  return i == npos ? nullptr : &entries_[i].second;
}

Value* Object::find(std::string_view key) {
  std::size_t i = index_of(key);
  return i == npos ? nullptr : &entries_[i].second;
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

Value& Object::set(std::string_view key, Value value) {
  std::size_t i = index_of(key);
  if (i != npos) {
    entries_[i].second = std::move(value);
    return entries_[i].second;
  }
  entries_.emplace_back(std::string(key), std::move(value));
  if (index_) index_->emplace(entries_.back().first, entries_.size() - 1);
  return entries_.back().second;
}

Value& Object::operator[](std::string_view key) {
  Value* v = find(key);
  return v ? *v : set(key, Value());
}

bool Object::erase(std::string_view key) {
  std::size_t i = index_of(key);
  if (i == npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  index_.reset();
  return true;
}

std::vector<std::string> Object::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

}  // namespace qv
