/*
 * Looks up interface-language texts for effect kinds and audio qualities through the keys the
 * options name.
 */
#include "app/option_texts.h"

namespace orvanta {

std::string shortTitleOf(EffectKind kind) { return localized(kind.shortTitleKey()); }

std::string nameOf(AudioQuality quality) { return localized(quality.nameKey()); }

std::string menuLabelOf(AudioQuality quality) {
  return std::string(quality.rateLabel()) + " \u00B7 " + nameOf(quality);
}

}  // namespace orvanta
