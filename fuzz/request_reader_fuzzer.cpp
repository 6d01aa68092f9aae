// The reading of a connection's requests from any bytes, as the dashboard reads them: the
// bytes arrive in pieces of a size the first byte picks, every head is let past the guards,
// and requests follow one another while the connection is kept alive. Nothing may throw or
// crash, the reader never holds more unparsed bytes than its limit, no body it accepts is
// larger than the body limit, and every body's room is given back when the reader ends.
#include "dashboard/request_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

using lumetra::dashboard::BodyBudget;
using lumetra::dashboard::ReadStep;
using lumetra::dashboard::RequestReader;

// Feeds the next piece of `input` to `reader`; false when the input has ended.
bool feed(RequestReader& reader, std::string_view& input, std::size_t piece) {
  if (input.empty()) {
    return false;
  }
  const auto room = reader.prepare();
  const std::size_t count = std::min({room.size(), piece, input.size()});
  if (count == 0) {
    __builtin_trap(); // a full buffer must have been refused
  }
  std::memcpy(room.data(), input.data(), count);
  reader.commit(count);
  input.remove_prefix(count);
  return true;
}

// Reads the requests of one connection from `input`.
void read_connection(BodyBudget& budget, std::string_view input, std::size_t piece) {
  RequestReader reader;
  bool in_body = false;
  while (true) {
    if (reader.buffered() > lumetra::dashboard::k_max_buffered_bytes) {
      __builtin_trap();
    }
    ReadStep step = in_body ? reader.read_body() : reader.read_head();
    if (step == ReadStep::Done && !in_body) {
      in_body = true;
      step = reader.allow_body(budget);
      if (step == ReadStep::NeedMore) {
        continue;
      }
    }
    switch (step) {
    case ReadStep::NeedMore:
      if (!feed(reader, input, piece)) {
        return;
      }
      break;
    case ReadStep::Refused:
      return;
    case ReadStep::Done:
      if (reader.request().body.size() > lumetra::dashboard::k_max_body_bytes ||
          reader.request().headers.size() > lumetra::dashboard::k_max_head_fields) {
        __builtin_trap();
      }
      if (!reader.keep_alive()) {
        return;
      }
      reader.start();
      in_body = false;
      break;
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::size_t piece = 1 + static_cast<std::size_t>(data[0]) * 257;
  BodyBudget budget;
  read_connection(budget, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1),
                  piece);
  if (budget.in_use() != 0) {
    __builtin_trap();
  }
  return 0;
}
