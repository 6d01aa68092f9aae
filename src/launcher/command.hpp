/*
 * Holds a parsed command line as nested values, one level for each command word: a Cli holds a
 * Command, whose Setup holds a SetupAction, whose Ides may hold an IdesAction. The conversion
 * picks an alternative by its position in `value`, so adding, removing or moving one needs the
 * same change in the command tree. A plain action member means that the nested word is required,
 * an optional one that the command may stand alone. Equality is defaulted at every level, so
 * comparing two Cli values compares them down to the last field.
 */
#pragma once
// The typed value of a parsed command line: a Cli holding one Command.
//
// Each "enum" with fields is a struct holding a std::variant of its variants, so that code
// reads `ReposAction::Remove{.repo_id = "x", .yes = true}`. Every value is plain owned data;
// nothing refers back into the parser. The variants stand in the order of the command
// tree, which is also the order of generated listings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumetra::launcher::cli {

// An optional service or dashboard port: absent when `--port` was not given.
using Port = std::optional<std::uint16_t>;

// A variant with one alternative keeps the same shape as the other actions, which the shared
// conversion template relies on: it reads the type of `value`.
struct UpdateAction {
  struct Status {
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  std::variant<Status> value;
  bool operator==(const UpdateAction&) const = default;
  // True when `word` is the nested command word of one of the variants.
  [[nodiscard]] static bool is_name(std::string_view word);
};

// The positions run from List at 0 to Reindex at 5. A default-constructed value is a List, the
// first alternative.
struct ReposAction {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Add {
    std::string path;
    bool operator==(const Add&) const = default;
  };
  struct Archive {
    std::string repo_id;
    bool operator==(const Archive&) const = default;
  };
  struct Restore {
    std::string repo_id;
    bool operator==(const Restore&) const = default;
  };
  struct Remove {
    std::string repo_id;
    // Records only that the flag was given; this type neither asks for confirmation nor refuses
    // without it.
    bool yes = false;
    bool operator==(const Remove&) const = default;
  };
  struct Reindex {
    std::string repo_id;
    bool operator==(const Reindex&) const = default;
  };
  std::variant<List, Add, Archive, Restore, Remove, Reindex> value;
  bool operator==(const ReposAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

// Enable comes first, so a default-constructed value is an Enable without a port, not a Status.
struct AutostartAction {
  struct Enable {
    Port port;
    bool operator==(const Enable&) const = default;
  };
  struct Disable {
    bool operator==(const Disable&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  std::variant<Enable, Disable, Status> value;
  bool operator==(const AutostartAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

// Start and Serve each carry their own port, apart from the one that Command::Dashboard holds.
struct DashboardAction {
  struct Start {
    Port port;
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Serve {
    Port port;
    bool operator==(const Serve&) const = default;
  };
  std::variant<Start, Stop, Serve> value;
  bool operator==(const DashboardAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

// The id is kept as the text given; whether it names a known entry is not decided here.
struct IdesAction {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Configure {
    std::string id;
    bool operator==(const Configure&) const = default;
  };
  struct Remove {
    std::string id;
    bool operator==(const Remove&) const = default;
  };
  std::variant<List, Configure, Remove> value;
  bool operator==(const IdesAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

struct RulesAction {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Enable {
    std::string id;
    bool operator==(const Enable&) const = default;
  };
  struct Disable {
    std::string id;
    bool operator==(const Disable&) const = default;
  };
  std::variant<List, Enable, Disable> value;
  bool operator==(const RulesAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

// Two alternatives only, so position 2 and above is rejected by the conversion.
struct SkillsAction {
  struct List {
    bool operator==(const List&) const = default;
  };
  struct Install {
    std::string id;
    bool force = false;
    bool operator==(const Install&) const = default;
  };
  std::variant<List, Install> value;
  bool operator==(const SkillsAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

// Each alternative wraps an optional action, so `setup ides` without a further word is a valid
// value that holds an Ides with an empty action.
struct SetupAction {
  struct Ides {
    std::optional<IdesAction> action;
    bool operator==(const Ides&) const = default;
  };
  struct Rules {
    std::optional<RulesAction> action;
    bool operator==(const Rules&) const = default;
  };
  struct Skills {
    std::optional<SkillsAction> action;
    bool operator==(const Skills&) const = default;
  };
  std::variant<Ides, Rules, Skills> value;
  bool operator==(const SetupAction&) const = default;
  [[nodiscard]] static bool is_name(std::string_view word);
};

// The words `enable` and `disable` have variants of their own beside Autostart, so code that
// visits a Command must handle both forms.
struct Command {
  struct Version {
    bool json = false;
    bool operator==(const Version&) const = default;
  };
  // `check` and `json` belong to `update` itself. UpdateAction::Status has its own `json`, filled
  // from the nested matches, so the two can differ.
  struct Update {
    std::optional<UpdateAction> action;
    bool check = false;
    bool json = false;
    bool operator==(const Update&) const = default;
  };
  struct InstallBase {
    bool operator==(const InstallBase&) const = default;
  };
  struct Start {
    Port port;
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    Port port;
    bool operator==(const Stop&) const = default;
  };
  struct Restart {
    Port port;
    bool operator==(const Restart&) const = default;
  };
  struct Status {
    bool json = false;
    Port port;
    bool operator==(const Status&) const = default;
  };
  // The three transport flags are independent; the type itself allows none or several of them at
  // once.
  struct Serve {
    bool stdio = false;
    Port port;
    bool http = false;
    bool sse = false;
    bool operator==(const Serve&) const = default;
  };
  struct Upgrade {
    bool operator==(const Upgrade&) const = default;
  };
  // The action is not optional: `repos` without a nested word does not convert.
  struct Repos {
    ReposAction action;
    bool operator==(const Repos&) const = default;
  };
  struct Autostart {
    AutostartAction action;
    bool operator==(const Autostart&) const = default;
  };
  struct Enable {
    Port port;
    bool operator==(const Enable&) const = default;
  };
  struct Disable {
    bool operator==(const Disable&) const = default;
  };
  // Both the command and its nested Start or Serve can hold a port. They are stored side by side,
  // and choosing between them is left to the code that reads them.
  struct Dashboard {
    std::optional<DashboardAction> action;
    Port port;
    bool operator==(const Dashboard&) const = default;
  };
  struct Setup {
    SetupAction action;
    bool operator==(const Setup&) const = default;
  };
  struct Install {
    bool quiet = false;
    bool operator==(const Install&) const = default;
  };
  // This order is the lookup order of the conversion: Version is position 0 and Install is 15. A
  // change here without the same change in the tree would select the wrong alternative or none.
  std::variant<Version, Update, InstallBase, Start, Stop, Restart, Status, Serve, Upgrade, Repos,
               Autostart, Enable, Disable, Dashboard, Setup, Install>
      value;
  bool operator==(const Command&) const = default;
  // True for the sixteen command words (the alias `ui` is reported as `dashboard`).
  [[nodiscard]] static bool is_name(std::string_view word);
};

// A default-constructed Cli has no command, which is also what the conversion returns when none
// was chosen.
struct Cli {
  // Absent when the argument vector names no command.
  std::optional<Command> command;
  bool operator==(const Cli&) const = default;
};

} // namespace lumetra::launcher::cli
