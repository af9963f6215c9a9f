#include "text/number_words.h"

#include <unicode/plurrule.h>
#include <unicode/rbnf.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Some rule sets (German, Dutch, Italian, Hungarian) put soft hyphens between
// the parts of a compound; they are not spoken.
std::string plain_utf8(const icu::UnicodeString &text) {
  icu::UnicodeString copy(text);
  copy.findAndReplace(icu::UnicodeString(static_cast<UChar>(0x00AD)), icu::UnicodeString());
  std::string out;
  copy.toUTF8String(out);
  return out;
}

}  // namespace

struct NumberWords::Impl {
  std::unique_ptr<icu::RuleBasedNumberFormat> format;
  std::unique_ptr<icu::PluralRules> plurals;
  icu::UnicodeString cardinal_masculine, cardinal_feminine, cardinal_neuter, plain;
  // ICU documents neither the rule-based formatter nor plural rules as safe
  // to use from two threads at once, and copying one re-reads its rules (as
  // costly as making it), so the threads sharing a language take turns. A
  // call formats a few words, far shorter than anything else done per text.
  mutable std::mutex mutex;

  bool has_ruleset(const icu::UnicodeString &wanted) const {
    if (!format) return false;
    for (int32_t i = 0; i < format->getNumberOfRuleSetNames(); i++)
      if (format->getRuleSetName(i) == wanted) return true;
    return false;
  }
};

NumberWords::NumberWords(const std::string &locale) : impl_(new Impl) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Locale loc(locale.c_str());
  impl_->format.reset(new icu::RuleBasedNumberFormat(icu::URBNF_SPELLOUT, loc, status));
  if (U_FAILURE(status)) impl_->format.reset();
  status = U_ZERO_ERROR;
  impl_->plurals.reset(icu::PluralRules::forLocale(loc, status));
  if (U_FAILURE(status)) impl_->plurals.reset();
  // A language names its genders in one of two ways ("-masculine" or, in
  // German, "-masculine" beside "-neuter"); the first rule set present wins.
  auto pick = [&](std::initializer_list<const char *> names) {
    for (const char *name : names)
      if (impl_->has_ruleset(icu::UnicodeString(name))) return icu::UnicodeString(name);
    return icu::UnicodeString();
  };
  impl_->plain = pick({"%spellout-numbering"});
  impl_->cardinal_masculine = pick({"%spellout-cardinal-masculine", "%spellout-cardinal"});
  impl_->cardinal_feminine = pick({"%spellout-cardinal-feminine", "%spellout-cardinal"});
  impl_->cardinal_neuter = pick({"%spellout-cardinal-neuter", "%spellout-cardinal"});
}

NumberWords::~NumberWords() { delete impl_; }

bool NumberWords::has_ruleset(const std::string &ruleset) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->has_ruleset(icu::UnicodeString::fromUTF8(ruleset));
}

std::string NumberWords::cardinal(const std::string &number, Gender gender) const {
  if (!impl_->format) return {};
  const icu::UnicodeString *ruleset = &impl_->plain;
  if (gender == Gender::kMasculine) ruleset = &impl_->cardinal_masculine;
  if (gender == Gender::kFeminine) ruleset = &impl_->cardinal_feminine;
  if (gender == Gender::kNeuter) ruleset = &impl_->cardinal_neuter;
  if (ruleset->isEmpty()) ruleset = &impl_->plain;
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  icu::FieldPosition position;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (number.find('.') == std::string::npos) {
    char *end = nullptr;
    const long long value = std::strtoll(number.c_str(), &end, 10);
    if (*end != '\0' || number.size() > 18) return {};
    impl_->format->format(static_cast<int64_t>(value), *ruleset, out, position, status);
  } else {
    if (number.size() > 17) return {};
    impl_->format->format(std::strtod(number.c_str(), nullptr), *ruleset, out, position, status);
  }
  return U_FAILURE(status) ? std::string() : plain_utf8(out);
}

std::string NumberWords::year(int64_t value) const {
  return spell(value, "%spellout-numbering-year");
}

std::string NumberWords::spell(int64_t value, const std::string &ruleset) const {
  const icu::UnicodeString name = icu::UnicodeString::fromUTF8(ruleset);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (!impl_->has_ruleset(name)) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out;
  icu::FieldPosition position;
  impl_->format->format(value, name, out, position, status);
  return U_FAILURE(status) ? std::string() : plain_utf8(out);
}

std::string NumberWords::plural_category(double value) const {
  if (!impl_->plurals) return "other";
  std::string out;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->plurals->select(value).toUTF8String(out);
  return out;
}

const NumberWords &number_words(const std::string &locale) {
  // Making one reads and compiles the language's rules; with one per thread,
  // each connection of a server paid that again. Never freed: a thread still
  // normalising while the process exits keeps a valid one.
  static std::mutex made_mutex;
  static auto *made = new std::map<std::string, std::unique_ptr<NumberWords>>;
  std::lock_guard<std::mutex> lock(made_mutex);
  auto &slot = (*made)[locale];
  if (!slot) slot.reset(new NumberWords(locale));
  return *slot;
}
