// Writing JSON text.
//
// Compact text has no white space at all; it is what travels, is hashed or is signed. Pretty text puts every
// member and element on its own line, indented by two spaces per level, writes the key followed by ": ", writes
// empty containers as "{}" and "[]", and ends without a line break.
//
// Strings are written byte for byte as UTF-8, except the quotation mark and the backslash (escaped with a
// backslash), U+0008, U+0009, U+000A, U+000C and U+000D (\b \t \n \f \r) and every other character below U+0020
// (\u00XX with lowercase hex digits). U+007F and everything from U+0080 on is written as is; so is "/".
//
// Doubles are written in the shortest form that reads back to the same number. A number whose decimal exponent
// puts it between 1e-5 and 1e16 is written without an exponent, a whole number with ".0" (1.0, 0.00001,
// 1000000000000000.0); others with an exponent and no "+" or leading zeros (1e16, 1.5e-7, 1e21). NaN and the
// infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"

namespace base::json {

std::string to_string(const Value& v);
std::string to_pretty_string(const Value& v);
void append(std::string& out, const Value& v);

// The shortest round-trip text of a finite double, in the form described above ("null" for NaN and infinities).
std::string format_double(double d);
// Appends s as a quoted JSON string.
void append_string(std::string& out, std::string_view s);

// A sink of JSON events, used by the record mappings to write text or build a Value from one description.
class Output {
 public:
  virtual ~Output() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void u64(std::uint64_t u) = 0;
  virtual void i64(std::int64_t i) = 0;
  virtual void f64(double d) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void value(const Value& v) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

// Appends compact or pretty text to a string.
class TextOutput final : public Output {
 public:
  TextOutput(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
  void null() override;
  void boolean(bool b) override;
  void u64(std::uint64_t u) override;
  void i64(std::int64_t i) override;
  void f64(double d) override;
  void string(std::string_view s) override;
  void value(const Value& v) override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;

 private:
  void before_value();
  void newline();

  struct Level {
    bool array;
    bool empty;
  };
  std::string& out_;
  bool pretty_;
  std::vector<Level> levels_;
};

// Builds a Value; objects come out with their keys in byte order.
class ValueOutput final : public Output {
 public:
  void null() override { put(Value()); }
  void boolean(bool b) override { put(Value(b)); }
  void u64(std::uint64_t u) override { put(Value(u)); }
  void i64(std::int64_t i) override { put(Value(i)); }
  void f64(double d) override { put(Value(d)); }
  void string(std::string_view s) override { put(Value(s)); }
  void value(const Value& v) override { put(v); }
  void begin_object() override;
  void key(std::string_view k) override { key_ = std::string(k); }
  void end_object() override;
  void begin_array() override;
  void end_array() override;

  Value take() { return std::move(result_); }

 private:
  void put(Value v);
  void close();

  struct Level {
    Value value;
    std::string key;  // the key this container goes under in its parent object
  };
  std::vector<Level> stack_;
  std::string key_;
  Value result_;
};

}  // namespace base::json
