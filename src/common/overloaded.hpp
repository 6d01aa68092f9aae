#pragma once
// A visitor made of lambdas, for std::visit over a variant:
//   std::visit(Overloaded{[](const A&) { ... }, [](const B&) { ... }}, value);

namespace lumetra {

template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

} // namespace lumetra
