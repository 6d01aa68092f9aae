#pragma once
// The reading of one connection's requests from the bytes that arrive, with every limit the
// server holds a request to, and no socket: the server feeds it what it reads, and the fuzz
// target feeds it anything. Per request:
//   - its head fits in `k_max_head_bytes` (else 431);
//   - a Transfer-Encoding whose codings do not end in one chunked is 400 (the body's length
//     is one both ends may not agree on), chunked over another coding 501, and any
//     Transfer-Encoding from an HTTP/1.0 client 400;
//   - its body's data fits in `k_max_body_bytes`, and so does everything of the body on the
//     wire: data, chunk sizes, extensions, line ends and trailers (else 413);
//   - a chunk-size line with its extensions fits in `k_max_chunk_line_bytes` (else 413);
//   - the trailer fields fit in `k_max_head_bytes`, as a head must (else 431);
//   - what has arrived and is not parsed yet never exceeds `k_max_buffered_bytes`;
//   - bytes that break the grammar are 400.
// A refusal ends the connection: the reader takes nothing more after it.

#include "dashboard/router.hpp"

#include <cstddef>
#include <memory>
#include <span>

namespace lumetra::dashboard {

inline constexpr std::size_t k_max_body_bytes = 1024 * 1024;
inline constexpr std::size_t k_max_head_bytes = 64 * 1024;
inline constexpr std::size_t k_max_chunk_line_bytes = 4 * 1024;
// A last chunk's line and its trailer fields.
inline constexpr std::size_t k_max_buffered_bytes = k_max_chunk_line_bytes + k_max_head_bytes;

// What the bytes so far make of the request being read.
enum class ReadStep {
  NeedMore, // more bytes must arrive
  Done,     // the part asked for is whole: the head (`read_head`), the request (`read_body`)
  Refused,  // the request is refused with `refusal()`
};

class RequestReader {
public:
  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  ~RequestReader();

  // Room for the next bytes from the connection (never more than the limit leaves), and
  // how many of them arrived.
  [[nodiscard]] std::span<char> prepare();
  void commit(std::size_t count);
  // Bytes that arrived and are not parsed yet (the next request's, after one ended).
  [[nodiscard]] std::size_t buffered() const;

  // Starts the next request of the connection, from what is buffered.
  void start();
  // Parses the head from what is buffered: Done once it is whole (the body is not read).
  [[nodiscard]] ReadStep read_head();
  // After the head passed the guards: Refused (413) when its announced length is past the
  // limit, Done when there is no body to read, else NeedMore.
  [[nodiscard]] ReadStep allow_body();
  // Parses the body from what is buffered: Done once the request is whole.
  [[nodiscard]] ReadStep read_body();

  // The status that refuses the request (after Refused).
  [[nodiscard]] int refusal() const;
  // Whether the connection may carry another request after this one.
  [[nodiscard]] bool keep_alive() const;
  // The client waits for a "100 Continue" before it sends the body (HTTP/1.1 and later).
  [[nodiscard]] bool expects_continue() const;
  // The request as read so far: the head once read, the body once whole.
  [[nodiscard]] IncomingRequest& request();

private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

} // namespace lumetra::dashboard
