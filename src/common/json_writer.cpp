/*
 * Builds JSON text in one growing string while the caller walks its data. A stack of flags, one
 * per open object, gives both the indentation depth and whether a comma is due. Inside an object
 * the caller alternates key and value calls, and closes every object before finish hands over the
 * text or the recorded error.
 */
#include "common/json_writer.hpp"

#include "common/utf8.hpp"

#include <fmt/format.h>

namespace lumetra::json {

void PrettyWriter::begin_object() {
  m_out += '{';
  m_has_members.push_back(false);
}

void PrettyWriter::end_object() {
  // The flag is read before the pop and the depth after it, so closing an object nested in the
  // outermost one indents by two blanks.
  const bool had_members = m_has_members.back();
  m_has_members.pop_back();
  if (had_members) {
    m_out += '\n';
    m_out.append(2 * m_has_members.size(), ' ');
  }
  m_out += '}';
}

void PrettyWriter::null() {
  m_out += "null";
}

void PrettyWriter::number(number::u128 value) {
  m_out += number::to_string(value);
}

void PrettyWriter::string(std::string_view text) {
  // Only the first error is kept, with the key current at that moment; writing goes on and finish
  // drops the text.
  if (!utf8::is_valid(text) && !m_error) {
    m_error = Error(fmt::format("text of `{}` is not valid UTF-8", m_key));
  }
  write_quoted(text);
}

void PrettyWriter::key(std::string_view name) {
  if (m_has_members.back()) {
    m_out += ',';
  }
  m_has_members.back() = true;
  m_out += '\n';
  m_out.append(2 * m_has_members.size(), ' ');
  m_key = name;
  write_quoted(name);
  m_out += ": ";
}

Result<std::string> PrettyWriter::finish() && {
  if (m_error) {
    return fail(std::move(*m_error));
  }
  return std::move(m_out);
}

void PrettyWriter::write_quoted(std::string_view text) {
  m_out += '"';
  for (const char c : text) {
    switch (c) {
    case '"':
      m_out += "\\\"";
      break;
    case '\\':
      m_out += "\\\\";
      break;
    case '\b':
      m_out += "\\b";
      break;
    case '\f':
      m_out += "\\f";
      break;
    case '\n':
      m_out += "\\n";
      break;
    case '\r':
      m_out += "\\r";
      break;
    case '\t':
      m_out += "\\t";
      break;
    default:
      // Where char is signed, bytes from 0x80 up are negative, so without the cast they would be
      // escaped as control characters.
      if (static_cast<unsigned char>(c) < 0x20) {
        m_out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
      } else {
        m_out += c;
      }
    }
  }
  m_out += '"';
}

} // namespace lumetra::json
