/*
 * Wraps text in ANSI colour sequences and writes it to a stream. PrintFail and PrintColorWord go
 * through printColorString, which gets the finished text from getPrintString, which in turn takes
 * the numeric code from getColorCode. Nothing is kept between calls.
 */
#include "pkg/cli/pkg/colorprint/colorprint.h"

namespace taskweave::cli::pkg::colorprint {

// Lookup is case-sensitive: "Succeeded" has its own entry, while "Failed" has none.
const std::map<std::string_view, ColorType>& StatusColors() {
  static const std::map<std::string_view, ColorType> t = {
      {"success", {3, false, 0, false}},   {"succeed", {3, false, 0, false}},
      {"succeeded", {3, false, 0, false}}, {"Succeeded", {3, false, 0, false}},
      {"failed", {2, false, 0, false}},    {"fail", {2, false, 0, false}}};
  return t;
}

int checkColor(int color) { return color == 9 ? 0 : color; }

std::string getColorCode(int font, bool fontLight, int background, bool backgroundLight) {
  font = checkColor(font);
  background = checkColor(background);
  if (font == 0 && background == 0) return "0";
  std::string code;
  // Colours count from 1, hence the offsets 29 and 89: red (2) gives 31, or 91 when light.
  // Backgrounds work alike with 39 and 99, so red on green gives "31;42".
  if (font != 0) code += std::to_string(font + (fontLight ? 89 : 29));
  if (background != 0) {
    if (!code.empty()) code += ';';
    code += std::to_string(background + (backgroundLight ? 99 : 39));
  }
  return code;
}

std::string getPrintString(std::string_view text, int font, bool fontLight, int background,
                           bool backgroundLight) {
  // Only a raw 0 without light flags counts as plain. Colour 9 gets past this test, becomes code
  // "0" and still wraps the text in escape sequences.
  if (font == 0 && !fontLight && background == 0 && !backgroundLight) return std::string(text);
  std::string out = "\x1b[";
  out += getColorCode(font, fontLight, background, backgroundLight);
  out += 'm';
  out.append(text);
  out += "\x1b[0m";
  return out;
}

void printColorString(std::ostream& w, std::string_view text, int font, bool fontLight,
                      int background, bool backgroundLight) {
  const std::string s = getPrintString(text, font, fontLight, background, backgroundLight);
  w.write(s.data(), static_cast<std::streamsize>(s.size()));
  w.flush();
  w.clear();  // write errors are ignored
}

void PrintColorWord(std::ostream& w, std::string_view text, const ColorType& c) {
  printColorString(w, text, c.FontColor, c.FontLight, c.BackgroundColor, c.BackgroundLight);
}

void PrintFail(std::ostream& w, std::string_view prefix, std::string_view message,
               std::string_view suffix) {
  // Only the prefix and suffix are skipped when empty; an empty message still writes its colour
  // and reset sequences.
  if (!prefix.empty()) PrintColorWord(w, prefix, kPlain);
  PrintColorWord(w, message, kFailure);
  if (!suffix.empty()) PrintColorWord(w, suffix, kPlain);
}

}  // namespace taskweave::cli::pkg::colorprint
