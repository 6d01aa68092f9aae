#pragma once
// The tables of the status panel (status_render.hpp), apart from its frame.

#include "platform/palette.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumetra::launcher::status_render {

// `text` repeated `count` times.
[[nodiscard]] std::string repeat(std::string_view text, std::size_t count);
// The number at `key` of a repository row, else of its "repo_status" object, else none.
[[nodiscard]] std::optional<double> row_number(const nlohmann::json& row, std::string_view key);

// "  Memory ..." from the indexer's answer.
void print_memory_line(std::string& out, const platform::terminal::Palette& p,
                       const nlohmann::json& answer);
// The indexer's repository rows with their stalled notices.
void print_repos_table(std::string& out, const platform::terminal::Palette& p,
                       const nlohmann::json& rows);
// The repositories of the runtime's /status details, shown when the indexer did not answer;
// nothing unless "repos" there is a non-empty array.
void print_fallback_table(std::string& out, const platform::terminal::Palette& p,
                          const nlohmann::json& details);
void print_tool_table(std::string& out, const platform::terminal::Palette& p,
                      const nlohmann::json& entries);
void print_top_repos_table(std::string& out, const platform::terminal::Palette& p,
                           const nlohmann::json& entries);

} // namespace lumetra::launcher::status_render
