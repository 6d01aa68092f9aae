#pragma once
// The proof that a dashboard page comes from the dashboard child of this start of the desktop
// program. The program makes a key for each start and hands it to its dashboard child alone,
// in the child's environment (`k_key_variable`), which only the same user can read. The window
// sends a fresh nonce with each request of a page (`k_nonce_header`); the dashboard puts the
// HMAC-SHA256 of that nonce under the key into the page it serves (a meta element named
// `k_meta_name`). No other process knows the key, so no other server can give a page the proof
// of the window's nonce.

#include "common/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace lumetra::net::page_proof {

inline constexpr std::string_view k_key_variable = "LUMETRA_DASHBOARD_KEY";
inline constexpr std::string_view k_nonce_header = "X-Lumetra-Nonce";
inline constexpr std::string_view k_meta_name = "lumetra-page-proof";

inline constexpr std::size_t k_key_bytes = 32;
inline constexpr std::size_t k_nonce_bytes = 16;

// `bytes` random bytes from the system's generator, in lower-case hexadecimal.
[[nodiscard]] Result<std::string> random_hex(std::size_t bytes);

// Whether `text` can be a key or a nonce: 32 to 128 lower-case hexadecimal digits.
[[nodiscard]] bool is_token(std::string_view text);

// The HMAC-SHA256 of `nonce` under `key` (both as text), in lower-case hexadecimal.
[[nodiscard]] std::string proof_of(std::string_view key, std::string_view nonce);

// Whether `proof` is the proof of `nonce` under `key`; false when either is no token. The
// comparison takes the same time wherever the texts differ.
[[nodiscard]] bool proves(std::string_view key, std::string_view nonce, std::string_view proof);

} // namespace lumetra::net::page_proof
