// The one shape of the link's option types. An option type is a small class over an unscoped
// enumeration whose enumerators are its cases in declaration order, so that a case's enumerator
// value is its position. Its raw value is either that position (a byte) or a name from a table
// in declaration order. Written once here:
//
//   struct AvatarHairStyleCases {
//     enum Value : std::uint8_t { short_, long_, bun };
//     static constexpr std::array<std::string_view, 3> rawNames{"short", "long", "bun"};
//   };
//   class AvatarHairStyle : public OptionCases<AvatarHairStyle, AvatarHairStyleCases> {
//    public:
//     using OptionCases::OptionCases;
//     ...what only this option has
//   };
//
// Cases without `rawNames` give their number of cases as `caseCount` and have byte raw values.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace orvanta {

template <typename Cases>
concept NamedCases = requires {
  { Cases::rawNames.size() } -> std::convertible_to<std::size_t>;
};

template <typename Derived, typename Cases>
class OptionCases : public Cases {
 public:
  using Value = typename Cases::Value;
  using CaseTable = Cases;

  static constexpr std::size_t count() {
    if constexpr (NamedCases<Cases>) {
      return Cases::rawNames.size();
    } else {
      return Cases::caseCount;
    }
  }

  constexpr OptionCases(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }
  explicit operator bool() const = delete;

  // Every case in declaration order.
  static constexpr std::array<Derived, count()> allCases() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return std::array<Derived, count()>{Derived(static_cast<Value>(I))...};
    }
    (std::make_index_sequence<count()>());
  }

  constexpr std::uint8_t rawValue() const requires(!NamedCases<Cases>) { return value_; }
  constexpr std::string_view rawValue() const requires NamedCases<Cases> {
    return Cases::rawNames[value_];
  }

  // The case whose raw value equals `raw`, or nothing.
  static constexpr std::optional<Derived> fromRaw(std::uint8_t raw) requires(!NamedCases<Cases>) {
    if (raw >= count()) return std::nullopt;
    return Derived(static_cast<Value>(raw));
  }
  static constexpr std::optional<Derived> fromRaw(std::string_view raw) requires NamedCases<Cases> {
    for (std::size_t i = 0; i < count(); ++i) {
      if (Cases::rawNames[i] == raw) return Derived(static_cast<Value>(i));
    }
    return std::nullopt;
  }

  // This case's entry of a per-case table that lists the cases in declaration order.
  template <typename T, std::size_t N>
  constexpr const T& in(const std::array<T, N>& table) const {
    static_assert(N == count(), "a per-case table has one entry per case");
    return table[value_];
  }

 protected:
  Value value_;
};

// Whether T is an option type of this shape.
template <typename T>
concept OptionType = std::derived_from<T, OptionCases<T, typename T::CaseTable>>;

// JSON form of every option: its raw value (a number or a name).
template <typename Json, OptionType Option>
void to_json(Json& json, Option value) {
  json = value.rawValue();
}

}  // namespace orvanta
