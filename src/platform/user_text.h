// A text for the user as the string tables name it: a key and the arguments of its
// placeholders. The layers below the app hand texts out in this form; the app words them in the
// interface language when it shows them (support/localization.h).
#pragma once

#include <string>
#include <vector>

namespace orvanta {

struct UserText {
  std::string key;
  std::vector<std::string> arguments;

  bool operator==(const UserText&) const = default;
};

}  // namespace orvanta
