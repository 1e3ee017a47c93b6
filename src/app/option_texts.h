// The link's options as the window names them, in the interface language.
#pragma once

#include <string>

#include "link/avatar.h"
#include "link/options.h"
#include "support/localization.h"

namespace orvanta {

// The title of an option that names its title's key: the quality rows, the effects, the avatar's
// styles and skins.
template <typename Option>
requires requires(Option option) { option.titleKey(); }
std::string titleOf(Option option) { return localized(option.titleKey()); }

std::string shortTitleOf(EffectKind kind);
std::string nameOf(AudioQuality quality);
// The rate label, " · " and the name.
std::string menuLabelOf(AudioQuality quality);

}  // namespace orvanta
