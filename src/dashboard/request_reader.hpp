#pragma once
// The reading of one connection's requests from the bytes that arrive, with every limit the
// server holds a request to, and no socket: the server feeds it what it reads, and the fuzz
// target feeds it anything. Per request:
//   - its head fits in `k_max_head_bytes`, counted from its first byte, and holds at most
//     `k_max_head_fields` fields (else 431);
//   - a Transfer-Encoding whose codings do not end in one chunked is 400 (the body's length
//     is one both ends may not agree on), chunked over another coding 501, and any
//     Transfer-Encoding from an HTTP/1.0 client 400;
//   - its body's data fits in `k_max_body_bytes`, and so does everything of the body on the
//     wire: data, chunk sizes, extensions, line ends and trailers (else 413);
//   - its body takes its room from the `BodyBudget` that all connections share before any of
//     it is read: its Content-Length, or the body limit when chunked (else 503), and holds
//     that room until the next request starts or the reader ends;
//   - a chunk-size line with its extensions fits in `k_max_chunk_line_bytes` (else 413);
//   - the trailer fields fit in `k_max_head_bytes`, as a head must (else 431);
//   - what has arrived and is not parsed yet never exceeds `k_max_buffered_bytes`;
//   - bytes that break the grammar are 400.
// A refusal ends the connection: the reader takes nothing more after it.

#include "dashboard/router.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <span>

namespace lumetra::dashboard {

inline constexpr std::size_t k_max_body_bytes = 1024 * 1024;
inline constexpr std::size_t k_max_head_bytes = 64 * 1024;
inline constexpr std::size_t k_max_head_fields = 100;
inline constexpr std::size_t k_max_chunk_line_bytes = 4 * 1024;
// A last chunk's line and its trailer fields.
inline constexpr std::size_t k_max_buffered_bytes = k_max_chunk_line_bytes + k_max_head_bytes;

// All connections' bodies together, from the moment each is allowed until its request has
// been answered.
inline constexpr std::size_t k_max_bodies_bytes = 16 * k_max_body_bytes;

// The room that the bodies of all connections may take, shared by their readers. Taking
// never waits: past the limit a body is refused. Once every body has given its room back
// after a burst, the freed memory is handed back to the system.
class BodyBudget {
public:
  explicit BodyBudget(std::size_t limit = k_max_bodies_bytes) : m_limit(limit) {}

  // Takes `bytes` of room; false, taking nothing, when that would pass the limit.
  [[nodiscard]] bool take(std::size_t bytes);
  void give_back(std::size_t bytes);
  [[nodiscard]] std::size_t in_use() const { return m_in_use; }

private:
  std::size_t m_limit;
  std::atomic<std::size_t> m_in_use = 0;
  // Room given back since the freed memory was last handed to the system.
  std::atomic<std::size_t> m_given_back = 0;
};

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
  // limit, or (503) when `budget` has no room for it; Done when there is no body to read,
  // else NeedMore, the body's room taken and its storage sized once.
  [[nodiscard]] ReadStep allow_body(BodyBudget& budget);
  // Frees the body once the request has been handed on.
  void drop_body();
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
