// Coloured text on a terminal (ANSI escape codes; no check whether the writer is a terminal).
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>

namespace taskweave::cli::pkg::colorprint {

// Colour numbers: 0 none, 1 black, 2 red, 3 green, 4 yellow, 5 blue, 6 magenta, 7 cyan,
// 8 white, 9 the terminal's default (treated as none).
struct ColorType {
  int FontColor = 0;
  bool FontLight = false;
  int BackgroundColor = 0;
  bool BackgroundLight = false;
};

inline constexpr ColorType kPlain{};
inline constexpr ColorType kFailure{2, false, 0, false};

// Status words and their colours.
const std::map<std::string_view, ColorType>& StatusColors();

int checkColor(int color);
// "0" for no colour; else the font code (30+, 90+ light) and/or ";" and the background code.
std::string getColorCode(int font, bool fontLight, int background, bool backgroundLight);
// The text in its colour and the reset sequence; the plain colour leaves it unchanged.
std::string getPrintString(std::string_view text, int font, bool fontLight, int background,
                           bool backgroundLight);
void printColorString(std::ostream& w, std::string_view text, int font, bool fontLight,
                      int background, bool backgroundLight);
void PrintColorWord(std::ostream& w, std::string_view text, const ColorType& color);
// The prefix plain (when not empty), the message in the failure colour, the suffix plain.
void PrintFail(std::ostream& w, std::string_view prefix, std::string_view message,
               std::string_view suffix);

}  // namespace taskweave::cli::pkg::colorprint
