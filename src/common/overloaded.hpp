#pragma once
// A visitor made of lambdas, for std::visit over a variant:
//   std::visit(Overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace lumetra {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// Clang before 17 does not deduce the lambdas' types of an aggregate by itself.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace lumetra
