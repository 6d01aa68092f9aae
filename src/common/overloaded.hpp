#pragma once
// A visitor made of lambdas, for std::visit over a variant:
//   std::visit(Overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace lumetra {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
// Spelled out for compilers without class template argument deduction for aggregates.
template <class... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

} // namespace lumetra
