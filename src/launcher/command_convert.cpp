// Conversion of the parse's matches into Cli, Command and the action enums. The variants of
// each type stand in the order of their nodes in the tree, so the position of the matched
// node selects the variant; only the filling of each variant's fields is written here, once
// per variant. After the parse none of the conversion errors can occur; they are kept so
// that a tree and a type that drift apart fail loudly instead of yielding a wrong command.

#include "launcher/command_matches.hpp"

#include <fmt/format.h>

#include <array>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumetra::launcher::cli {
namespace {

// The error of convert for a node whose position lies beyond the alternatives of the type.
std::unexpected<Error> unknown_word(const Matches& matches) {
  return fail(fmt::format("unrecognised nested command `{}`", matches.word()));
}

// Only an absent argument is an error here; an argument given as empty text is passed on as it is.
Result<std::string> required_text(const Matches& matches, std::string_view name) {
  auto value = matches.text(name);
  if (!value) {
    return fail(fmt::format("the required argument `{}` is missing", name));
  }
  return std::move(*value);
}

// The fields of one variant from the matches of its node; one specialisation per variant.
template <class T> Result<T> fill(const Matches& m);

// A type whose `value` is a variant with one alternative per nested command of a node.
template <class Wrapper> Result<Wrapper> convert(const Matches& m);

// Goes down one level and converts the nested matches, not `m` itself. For `repos` alone it fails
// and names `repos` as the command that lacks its nested word.
template <class Action> Result<Action> required_action(const Matches& m) {
  const auto nested = m.nested();
  if (!nested) {
    return fail(fmt::format("a nested command of `{}` is missing", m.word()));
  }
  return convert<Action>(*nested);
}

// Absent unless the nested word is one of the enum's.
template <class Action> Result<std::optional<Action>> optional_action(const Matches& m) {
  const auto nested = m.nested();
  // The word is tested before convert, which looks only at the position and would take a foreign
  // word for whatever alternative stands there.
  if (!nested || !Action::is_name(nested->word())) {
    // This is a success that holds no action. A recognised word whose conversion fails is returned
    // as an error instead, so an absent action never hides a failure.
    return std::optional<Action>();
  }
  return LUMETRA_TRY(convert<Action>(*nested));
}

template <class Variant, std::size_t I> Result<Variant> fill_alternative(const Matches& m) {
  return Variant(std::in_place_index<I>,
                 LUMETRA_TRY(fill<std::variant_alternative_t<I, Variant>>(m)));
}

// Expands the indices into one function pointer for each alternative, in variant order: one entry
// for UpdateAction, six for ReposAction.
template <class Variant, std::size_t... I>
constexpr auto fill_table(std::index_sequence<I...> /*indices*/) {
  return std::array<Result<Variant> (*)(const Matches&), sizeof...(I)>{
      &fill_alternative<Variant, I>...};
}

// The conversion recurses through the tree: convert calls a fill, which may call required_action
// or optional_action, which call convert for the next level. This is why fill and convert are
// declared before those helpers.
template <class Wrapper> Result<Wrapper> convert(const Matches& m) {
  using Variant = decltype(Wrapper::value);
  // Computed at compile time, once for each Wrapper, and sized by the variant, so a new
  // alternative gets its entry by itself but needs its own fill.
  static constexpr auto k_table =
      fill_table<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>());
  // Must come before the table is indexed: with the six alternatives of ReposAction the positions
  // 0 to 5 pass and 6 is refused.
  if (m.index() >= k_table.size()) {
    return unknown_word(m);
  }
  // Position 2 in ReposAction, for example, calls the third entry, which runs the fill of Archive
  // and stores the result as alternative 2.
  return Wrapper{LUMETRA_TRY(k_table[m.index()](m))};
}

// Variants without fields.
template <class T>
requires std::is_empty_v<T> Result<T> fill_empty() {
  // The constraint guards later changes: once a variant gains a field it is no longer empty, and
  // its fill stops compiling until it reads that field.
  return T{};
}

// --- Actions, nested ones first -------------------------------------------------------

template <> Result<UpdateAction::Status> fill(const Matches& m) {
  // A specialisation must be declared before the first use that would instantiate it, so the
  // actions stand above the commands that convert them.
  return UpdateAction::Status{.json = m.flag("json")};
}

template <> Result<ReposAction::List> fill(const Matches&) {
  return fill_empty<ReposAction::List>();
}
template <> Result<ReposAction::Add> fill(const Matches& m) {
  return ReposAction::Add{.path = LUMETRA_TRY(required_text(m, "path"))};
}
template <> Result<ReposAction::Archive> fill(const Matches& m) {
  return ReposAction::Archive{.repo_id = LUMETRA_TRY(required_text(m, "repo_id"))};
}
template <> Result<ReposAction::Restore> fill(const Matches& m) {
  return ReposAction::Restore{.repo_id = LUMETRA_TRY(required_text(m, "repo_id"))};
}
template <> Result<ReposAction::Remove> fill(const Matches& m) {
  // The id is read first, so a missing one ends the conversion before the flag is looked at.
  return ReposAction::Remove{.repo_id = LUMETRA_TRY(required_text(m, "repo_id")),
                             .yes = m.flag("yes")};
}
template <> Result<ReposAction::Reindex> fill(const Matches& m) {
  return ReposAction::Reindex{.repo_id = LUMETRA_TRY(required_text(m, "repo_id"))};
}

template <> Result<AutostartAction::Enable> fill(const Matches& m) {
  // Reading the port can fail, and that error is passed on; a port that was not given is no error
  // and stays absent.
  return AutostartAction::Enable{.port = LUMETRA_TRY(m.port())};
}
template <> Result<AutostartAction::Disable> fill(const Matches&) {
  return fill_empty<AutostartAction::Disable>();
}
template <> Result<AutostartAction::Status> fill(const Matches&) {
  return fill_empty<AutostartAction::Status>();
}

template <> Result<DashboardAction::Start> fill(const Matches& m) {
  return DashboardAction::Start{.port = LUMETRA_TRY(m.port())};
}
template <> Result<DashboardAction::Stop> fill(const Matches&) {
  return fill_empty<DashboardAction::Stop>();
}
template <> Result<DashboardAction::Serve> fill(const Matches& m) {
  return DashboardAction::Serve{.port = LUMETRA_TRY(m.port())};
}

template <> Result<IdesAction::List> fill(const Matches&) {
  return fill_empty<IdesAction::List>();
}
template <> Result<IdesAction::Configure> fill(const Matches& m) {
  return IdesAction::Configure{.id = LUMETRA_TRY(required_text(m, "id"))};
}
template <> Result<IdesAction::Remove> fill(const Matches& m) {
  return IdesAction::Remove{.id = LUMETRA_TRY(required_text(m, "id"))};
}

template <> Result<RulesAction::List> fill(const Matches&) {
  return fill_empty<RulesAction::List>();
}
template <> Result<RulesAction::Enable> fill(const Matches& m) {
  return RulesAction::Enable{.id = LUMETRA_TRY(required_text(m, "id"))};
}
template <> Result<RulesAction::Disable> fill(const Matches& m) {
  return RulesAction::Disable{.id = LUMETRA_TRY(required_text(m, "id"))};
}

template <> Result<SkillsAction::List> fill(const Matches&) {
  return fill_empty<SkillsAction::List>();
}
template <> Result<SkillsAction::Install> fill(const Matches& m) {
  // `force` is false unless the flag was given, while a missing id is an error.
  return SkillsAction::Install{.id = LUMETRA_TRY(required_text(m, "id")), .force = m.flag("force")};
}

template <> Result<SetupAction::Ides> fill(const Matches& m) {
  // Here `m` is the node of `ides`, so the action is looked for one level further down. No word
  // there gives an Ides with an empty action.
  return SetupAction::Ides{LUMETRA_TRY(optional_action<IdesAction>(m))};
}
template <> Result<SetupAction::Rules> fill(const Matches& m) {
  return SetupAction::Rules{LUMETRA_TRY(optional_action<RulesAction>(m))};
}
template <> Result<SetupAction::Skills> fill(const Matches& m) {
  return SetupAction::Skills{LUMETRA_TRY(optional_action<SkillsAction>(m))};
}

// --- Command -------------------------------------------------------------------------------

template <> Result<Command::Version> fill(const Matches& m) {
  return Command::Version{.json = m.flag("json")};
}
template <> Result<Command::Update> fill(const Matches& m) {
  // The action is filled from the nested matches, but `check` and `json` from those of `update`
  // itself.
  return Command::Update{.action = LUMETRA_TRY(optional_action<UpdateAction>(m)),
                         .check = m.flag("check"),
                         .json = m.flag("json")};
}
template <> Result<Command::InstallBase> fill(const Matches&) {
  return fill_empty<Command::InstallBase>();
}
template <> Result<Command::Start> fill(const Matches& m) {
  return Command::Start{.port = LUMETRA_TRY(m.port())};
}
template <> Result<Command::Stop> fill(const Matches& m) {
  return Command::Stop{.port = LUMETRA_TRY(m.port())};
}
template <> Result<Command::Restart> fill(const Matches& m) {
  return Command::Restart{.port = LUMETRA_TRY(m.port())};
}
template <> Result<Command::Status> fill(const Matches& m) {
  return Command::Status{.json = m.flag("json"), .port = LUMETRA_TRY(m.port())};
}
template <> Result<Command::Serve> fill(const Matches& m) {
  // The flags are copied as given; a combination of transports is not judged here.
  return Command::Serve{.stdio = m.flag("stdio"),
                        .port = LUMETRA_TRY(m.port()),
                        .http = m.flag("http"),
                        .sse = m.flag("sse")};
}
template <> Result<Command::Upgrade> fill(const Matches&) {
  return fill_empty<Command::Upgrade>();
}
template <> Result<Command::Repos> fill(const Matches& m) {
  // The nested word is required, unlike that of `update` and `dashboard`.
  return Command::Repos{LUMETRA_TRY(required_action<ReposAction>(m))};
}
template <> Result<Command::Autostart> fill(const Matches& m) {
  return Command::Autostart{LUMETRA_TRY(required_action<AutostartAction>(m))};
}
template <> Result<Command::Enable> fill(const Matches& m) {
  return Command::Enable{.port = LUMETRA_TRY(m.port())};
}
template <> Result<Command::Disable> fill(const Matches&) {
  return fill_empty<Command::Disable>();
}
template <> Result<Command::Dashboard> fill(const Matches& m) {
  // Members are initialised in the order written, so if both the action and the port fail, the
  // error of the action is the one returned.
  return Command::Dashboard{.action = LUMETRA_TRY(optional_action<DashboardAction>(m)),
                            .port = LUMETRA_TRY(m.port())};
}
template <> Result<Command::Setup> fill(const Matches& m) {
  // The deepest path: for `setup ides list` this converts a SetupAction, whose fill of Ides
  // converts an IdesAction, whose fill gives the List.
  return Command::Setup{LUMETRA_TRY(required_action<SetupAction>(m))};
}
template <> Result<Command::Install> fill(const Matches& m) {
  return Command::Install{.quiet = m.flag("quiet")};
}

} // namespace

// The entry point of the conversion. No chosen node, or one whose word is not a top-level command,
// gives an empty Cli and not an error, so callers must test `command` before using it.
Result<Cli> convert_cli(const std::optional<Matches>& chosen) {
  if (!chosen || !Command::is_name(chosen->word())) {
    return Cli{};
  }
  // From here on any failure in a nested level comes back as the error of the whole call; no
  // partly filled Cli is returned.
  return Cli{LUMETRA_TRY(convert<Command>(*chosen))};
}

} // namespace lumetra::launcher::cli
