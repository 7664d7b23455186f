// The emoji table, its categories and aliases.
#include "emoji/emoji.hpp"

namespace zarnu::emoji {

// The extern declarations in the included header give these arrays external linkage; a constexpr
// array without one would be local to this translation unit, and emoji.cpp could not link to it.
// For EMOJIS and ALIASES, constexpr also lets the static_asserts at the end read the contents
// while compiling. An entry's position here is the number that Emoji::category holds, so moving a
// line means renumbering the emoji entries and reordering COUNTS with it.
constexpr std::array<Category, CATEGORY_COUNT> CATEGORIES = {{
    {"\U0001F600", "Smileys"},
    {"\U0001F44D", "Hands and people"},
    {"\u2764\uFE0F", "Hearts"},
    {"\U0001F436", "Animals"},
    {"\U0001F355", "Food and drink"},
    {"\U0001F3AE", "Games and activities"},
    {"\U0001F4A1", "Objects and nature"},
    {"\u2705", "Symbols"},
    {"\U0001F3C1", "Flags"},
}};

// Multi-code-point entries are spelt with escapes so that U+FE0F and U+200D show. The
// rainbow and pirate flags are the RGI sequences 1F3F3 FE0F 200D 1F308 and
// 1F3F4 200D 2620 FE0F (without the joiner they are not emoji sequences).
constexpr std::array<Emoji, EMOJI_COUNT> EMOJIS = {{
    // 0 Smileys, 68 entries, positions 0 to 67
    {"😀", "grinning", 0},
    {"😃", "smiley", 0},
    {"😄", "smile", 0},
    {"😁", "grin", 0},
    {"😆", "laughing", 0},
    {"😅", "sweat_smile", 0},
    {"🤣", "rofl", 0},
    {"😂", "joy", 0},
    {"🙂", "slightly_smiling_face", 0},
    {"🙃", "upside_down_face", 0},
    {"😉", "wink", 0},
    {"😊", "blush", 0},
    {"😇", "innocent", 0},
    {"🥰", "smiling_face_with_three_hearts", 0},
    {"😍", "heart_eyes", 0},
    {"🤩", "star_struck", 0},
    {"😘", "kissing_heart", 0},
    {"😋", "yum", 0},
    {"😛", "stuck_out_tongue", 0},
    {"😜", "stuck_out_tongue_winking_eye", 0},
    {"🤪", "zany_face", 0},
    {"🤑", "money_mouth_face", 0},
    {"🤗", "hugs", 0},
    {"🤭", "hand_over_mouth", 0},
    {"🤫", "shushing_face", 0},
    {"🤔", "thinking", 0},
    {"🤐", "zipper_mouth_face", 0},
    {"🤨", "raised_eyebrow", 0},
    {"😐", "neutral_face", 0},
    {"😑", "expressionless", 0},
    {"😶", "no_mouth", 0},
    {"😏", "smirk", 0},
    {"😒", "unamused", 0},
    {"🙄", "roll_eyes", 0},
    {"😬", "grimacing", 0},
    {"😌", "relieved", 0},
    {"😔", "pensive", 0},
    {"😪", "sleepy", 0},
    {"😴", "sleeping", 0},
    {"😷", "mask", 0},
    {"🤢", "nauseated_face", 0},
    {"🤮", "vomiting_face", 0},
    {"🥵", "hot_face", 0},
    {"🥶", "cold_face", 0},
    {"🥴", "woozy_face", 0},
    {"🤯", "exploding_head", 0},
    {"🤠", "cowboy_hat_face", 0},
    {"🥳", "partying_face", 0},
    {"😎", "sunglasses", 0},
    {"🤓", "nerd_face", 0},
    {"😕", "confused", 0},
    {"😟", "worried", 0},
    {"😮", "open_mouth", 0},
    {"😳", "flushed", 0},
    {"🥺", "pleading_face", 0},
    {"😢", "cry", 0},
    {"😭", "sob", 0},
    {"😱", "scream", 0},
    {"😤", "triumph", 0},
    {"😡", "rage", 0},
    {"🤬", "cursing_face", 0},
    {"😈", "smiling_imp", 0},
    {"💀", "skull", 0},
    {"💩", "poop", 0},
    {"🤡", "clown_face", 0},
    {"👻", "ghost", 0},
    {"👽", "alien", 0},
    {"🤖", "robot", 0},
    // 1 Hands and people, 32 entries, positions 68 to 99
    {"👍", "thumbsup", 1},
    {"👎", "thumbsdown", 1},
    {"👌", "ok_hand", 1},
    {"🤌", "pinched_fingers", 1},
    {"\u270C\uFE0F", "v", 1},  // ✌️
    {"🤞", "crossed_fingers", 1},
    {"🤟", "love_you_gesture", 1},
    {"🤘", "metal", 1},
    {"🤙", "call_me_hand", 1},
    {"👈", "point_left", 1},
    {"👉", "point_right", 1},
    {"👆", "point_up_2", 1},
    {"👇", "point_down", 1},
    {"\u261D\uFE0F", "point_up", 1},  // ☝️
    {"👋", "wave", 1},
    {"✋", "raised_hand", 1},
    {"🖖", "vulcan_salute", 1},
    {"👏", "clap", 1},
    {"🙌", "raised_hands", 1},
    {"👐", "open_hands", 1},
    {"🤲", "palms_up_together", 1},
    {"🤝", "handshake", 1},
    {"🙏", "pray", 1},
    {"\u270D\uFE0F", "writing_hand", 1},  // ✍️
    {"💪", "muscle", 1},
    {"👀", "eyes", 1},
    {"🧠", "brain", 1},
    {"🤦", "facepalm", 1},
    {"🤷", "shrug", 1},
    {"🙋", "raising_hand", 1},
    {"🙅", "no_good", 1},
    {"🙇", "bow", 1},
    // 2 Hearts, 19 entries, positions 100 to 118
    {"\u2764\uFE0F", "heart", 2},  // ❤️
    {"🧡", "orange_heart", 2},
    {"💛", "yellow_heart", 2},
    {"💚", "green_heart", 2},
    {"💙", "blue_heart", 2},
    {"💜", "purple_heart", 2},
    {"🖤", "black_heart", 2},
    {"🤍", "white_heart", 2},
    {"🤎", "brown_heart", 2},
    {"💔", "broken_heart", 2},
    {"\u2763\uFE0F", "heavy_heart_exclamation", 2},  // ❣️
    {"💕", "two_hearts", 2},
    {"💞", "revolving_hearts", 2},
    {"💓", "heartbeat", 2},
    {"💗", "heartpulse", 2},
    {"💖", "sparkling_heart", 2},
    {"💘", "cupid", 2},
    {"💝", "gift_heart", 2},
    {"💋", "kiss", 2},
    // 3 Animals, 32 entries, positions 119 to 150
    {"🐶", "dog", 3},
    {"🐱", "cat", 3},
    {"🐭", "mouse", 3},
    {"🐹", "hamster", 3},
    {"🐰", "rabbit", 3},
    {"🦊", "fox_face", 3},
    {"🐻", "bear", 3},
    {"🐼", "panda_face", 3},
    {"🐨", "koala", 3},
    {"🐯", "tiger", 3},
    {"🦁", "lion", 3},
    {"🐮", "cow", 3},
    {"🐷", "pig", 3},
    {"🐸", "frog", 3},
    {"🐵", "monkey_face", 3},
    {"🙈", "see_no_evil", 3},
    {"🙉", "hear_no_evil", 3},
    {"🙊", "speak_no_evil", 3},
    {"🐔", "chicken", 3},
    {"🐧", "penguin", 3},
    {"🦆", "duck", 3},
    {"🦉", "owl", 3},
    {"🐺", "wolf", 3},
    {"🦄", "unicorn", 3},
    {"🐝", "bee", 3},
    {"🦋", "butterfly", 3},
    {"🐢", "turtle", 3},
    {"🐍", "snake", 3},
    {"🐙", "octopus", 3},
    {"🦀", "crab", 3},
    {"🐬", "dolphin", 3},
    {"🦈", "shark", 3},
    // 4 Food and drink, 32 entries, positions 151 to 182
    {"🍎", "apple", 4},
    {"🍌", "banana", 4},
    {"🍉", "watermelon", 4},
    {"🍓", "strawberry", 4},
    {"🍒", "cherries", 4},
    {"🍑", "peach", 4},
    {"🍍", "pineapple", 4},
    {"🥑", "avocado", 4},
    {"\U0001F336\uFE0F", "hot_pepper", 4},  // 🌶️
    {"🥕", "carrot", 4},
    {"🍞", "bread", 4},
    {"🧀", "cheese", 4},
    {"🥓", "bacon", 4},
    {"🍔", "hamburger", 4},
    {"🍟", "fries", 4},
    {"🍕", "pizza", 4},
    {"🌭", "hotdog", 4},
    {"🌮", "taco", 4},
    {"🍜", "ramen", 4},
    {"🍣", "sushi", 4},
    {"🍿", "popcorn", 4},
    {"🍩", "doughnut", 4},
    {"🍪", "cookie", 4},
    {"🎂", "birthday", 4},
    {"🍫", "chocolate_bar", 4},
    {"🍦", "icecream", 4},
    {"☕", "coffee", 4},
    {"🍵", "tea", 4},
    {"🍺", "beer", 4},
    {"🍻", "beers", 4},
    {"🍷", "wine_glass", 4},
    {"🥂", "clinking_glasses", 4},
    // 5 Games and activities, 27 entries, positions 183 to 209
    {"🎮", "video_game", 5},
    {"\U0001F579\uFE0F", "joystick", 5},  // 🕹️
    {"🎲", "game_die", 5},
    {"\u265F\uFE0F", "chess_pawn", 5},  // ♟️
    {"🎯", "dart", 5},
    {"⚽", "soccer", 5},
    {"🏀", "basketball", 5},
    {"🏈", "football", 5},
    {"🎾", "tennis", 5},
    {"🏓", "ping_pong", 5},
    {"🎳", "bowling", 5},
    {"🥊", "boxing_glove", 5},
    {"🏆", "trophy", 5},
    {"🥇", "1st_place_medal", 5},
    {"🥈", "2nd_place_medal", 5},
    {"🥉", "3rd_place_medal", 5},
    {"🏅", "medal_sports", 5},
    {"🎉", "tada", 5},
    {"🎊", "confetti_ball", 5},
    {"🎈", "balloon", 5},
    {"🎁", "gift", 5},
    {"🎵", "musical_note", 5},
    {"🎶", "notes", 5},
    {"🎧", "headphones", 5},
    {"🎤", "microphone", 5},
    {"🎸", "guitar", 5},
    {"🎬", "clapper", 5},
    // 6 Objects and nature, 32 entries, positions 210 to 241
    {"🔥", "fire", 6},
    {"✨", "sparkles", 6},
    {"⭐", "star", 6},
    {"⚡", "zap", 6},
    {"🌈", "rainbow", 6},
    {"\u2600\uFE0F", "sunny", 6},  // ☀️
    {"🌙", "crescent_moon", 6},
    {"\u2744\uFE0F", "snowflake", 6},  // ❄️
    {"🌊", "ocean", 6},
    {"🍀", "four_leaf_clover", 6},
    {"🌹", "rose", 6},
    {"🌻", "sunflower", 6},
    {"🚀", "rocket", 6},
    {"💡", "bulb", 6},
    {"💻", "computer", 6},
    {"\u2328\uFE0F", "keyboard", 6},            // ⌨️
    {"\U0001F5B1\uFE0F", "computer_mouse", 6},  // 🖱️
    {"📱", "iphone", 6},
    {"🔋", "battery", 6},
    {"🔌", "electric_plug", 6},
    {"📷", "camera", 6},
    {"🔔", "bell", 6},
    {"📌", "pushpin", 6},
    {"🔒", "lock", 6},
    {"🔑", "key", 6},
    {"\U0001F6E0\uFE0F", "hammer_and_wrench", 6},  // 🛠️
    {"💰", "moneybag", 6},
    {"💎", "gem", 6},
    {"⏰", "alarm_clock", 6},
    {"⌛", "hourglass", 6},
    {"📅", "date", 6},
    {"\U0001F5D1\uFE0F", "wastebasket", 6},  // 🗑️
    // 7 Symbols, 31 entries, positions 242 to 272
    {"✅", "white_check_mark", 7},
    {"\u2714\uFE0F", "heavy_check_mark", 7},  // ✔️
    {"❌", "x", 7},
    {"❓", "question", 7},
    {"❗", "exclamation", 7},
    {"\u203C\uFE0F", "bangbang", 7},     // ‼️
    {"\u2049\uFE0F", "interrobang", 7},  // ⁉️
    {"💯", "100", 7},
    {"🆗", "ok", 7},
    {"🆕", "new", 7},
    {"🆒", "cool", 7},
    {"🆘", "sos", 7},
    {"⛔", "no_entry", 7},
    {"🚫", "no_entry_sign", 7},
    {"\u26A0\uFE0F", "warning", 7},  // ⚠️
    {"\u267B\uFE0F", "recycle", 7},  // ♻️
    {"➕", "heavy_plus_sign", 7},
    {"➖", "heavy_minus_sign", 7},
    {"\u27A1\uFE0F", "arrow_right", 7},  // ➡️
    {"\u2B05\uFE0F", "arrow_left", 7},   // ⬅️
    {"\u2B06\uFE0F", "arrow_up", 7},     // ⬆️
    {"\u2B07\uFE0F", "arrow_down", 7},   // ⬇️
    {"🔴", "red_circle", 7},
    {"🟢", "green_circle", 7},
    {"🔵", "large_blue_circle", 7},
    {"💤", "zzz", 7},
    {"💢", "anger", 7},
    {"💬", "speech_balloon", 7},
    {"💭", "thought_balloon", 7},
    {"🔇", "mute", 7},
    {"🔊", "loud_sound", 7},
    // 8 Flags, 15 entries, positions 273 to 287
    {"🏁", "checkered_flag", 8},
    {"\U0001F3F3\uFE0F\u200D\U0001F308", "rainbow_flag", 8},  // 🏳️‍🌈
    {"\U0001F3F4\u200D\u2620\uFE0F", "pirate_flag", 8},       // 🏴‍☠️
    {"\U0001F1E9\U0001F1EA", "flag_de", 8},                   // 🇩🇪
    {"\U0001F1E6\U0001F1F9", "flag_at", 8},                   // 🇦🇹
    {"\U0001F1E8\U0001F1ED", "flag_ch", 8},                   // 🇨🇭
    {"\U0001F1EC\U0001F1E7", "flag_gb", 8},                   // 🇬🇧
    {"\U0001F1FA\U0001F1F8", "flag_us", 8},                   // 🇺🇸
    {"\U0001F1EB\U0001F1F7", "flag_fr", 8},                   // 🇫🇷
    {"\U0001F1EA\U0001F1F8", "flag_es", 8},                   // 🇪🇸
    {"\U0001F1EE\U0001F1F9", "flag_it", 8},                   // 🇮🇹
    {"\U0001F1F3\U0001F1F1", "flag_nl", 8},                   // 🇳🇱
    {"\U0001F1F5\U0001F1F1", "flag_pl", 8},                   // 🇵🇱
    {"\U0001F1FA\U0001F1E6", "flag_ua", 8},                   // 🇺🇦
    {"\U0001F1F8\U0001F1EA", "flag_se", 8},                   // 🇸🇪
}};

// Aliases repeat the emoji's bytes instead of referring to a table entry, so an emoji changed in
// EMOJIS has to be changed here as well. Several may share one emoji: "+1", "thumbs_up" and "like"
// all give U+1F44D, "gb" and "uk" the same flag. "+1" and "-1" are the only names in either table
// with a "+" or "-", so they depend on is_name_char accepting those two characters.
constexpr std::array<Alias, ALIAS_COUNT> ALIASES = {{
    {"+1", "\U0001F44D"},           {"-1", "\U0001F44E"},           {"thumbs_up", "\U0001F44D"},
    {"thumbs_down", "\U0001F44E"},  {"like", "\U0001F44D"},         {"lol", "\U0001F602"},
    {"satisfied", "\U0001F606"},    {"hugging_face", "\U0001F917"}, {"thinking_face", "\U0001F914"},
    {"gb", "\U0001F1EC\U0001F1E7"}, {"fr", "\U0001F1EB\U0001F1F7"}, {"it", "\U0001F1EE\U0001F1F9"},
    {"hankey", "\U0001F4A9"},       {"poo", "\U0001F4A9"},          {"party", "\U0001F973"},
    {"hooray", "\U0001F389"},       {"flame", "\U0001F525"},        {"check", "\u2705"},
    {"heart_red", "\u2764\uFE0F"},  {"de", "\U0001F1E9\U0001F1EA"}, {"us", "\U0001F1FA\U0001F1F8"},
    {"uk", "\U0001F1EC\U0001F1E7"}, {"es", "\U0001F1EA\U0001F1F8"},
}};

namespace {

// The per-category counts, and the categories standing together in order.
constexpr std::array<std::size_t, CATEGORY_COUNT> COUNTS = {68, 32, 19, 32, 32, 27, 32, 31, 15};

// Walks EMOJIS once and expects COUNTS[c] entries of category c in turn: positions 0 to 67 must
// hold 0, 68 to 99 hold 1, 100 to 118 hold 2. Adding an entry takes three changes together: the
// line inside its category's block, COUNTS and EMOJI_COUNT. If a smiley is added and COUNTS is
// left alone, position 68 holds 0 where 1 is expected and the result is false.
constexpr bool categories_in_order() {
  // Not reset between categories, so after each inner loop it is the start of the next block: 68,
  // 100, 119, 151, 183, 210, 242, 273 and finally 288.
  std::size_t at = 0;
  // Counts that add up to more than EMOJI_COUNT would index past the array; in a constant
  // expression that is a compile error, not a stray read.
  for (std::size_t c = 0; c < CATEGORY_COUNT; ++c)
    for (std::size_t k = 0; k < COUNTS[c]; ++k, ++at)
      if (EMOJIS[at].category != c) return false;
  // Catches counts that add up to too little, which the loops alone would accept: with 14 flags
  // instead of 15 the walk ends at 287 and the last entry goes unchecked.
  return at == EMOJI_COUNT;
}
// Evaluated by the compiler, so a misplaced entry stops the build and the check costs nothing at
// run time. The header promises contiguous categories in index order, and this line holds the
// table to that.
static_assert(categories_in_order());

// Applies is_name_char, the same test with which replace_in_plain and trailing_shortcode scan
// text. A name with any other character, such as an upper-case letter, could not be matched there:
// the scan would stop at that character before it reached the closing colon.
constexpr bool valid_name(std::string_view name) {
  // An empty name could not be matched either, since replace_in_plain wants at least one character
  // between the colons. The limit of 30 is met exactly by "smiling_face_with_three_hearts", so a
  // longer shortcode needs it raised. One character is enough: "v" and "x" are valid and get
  // replaced, although trailing_shortcode, which asks for two, returns no partial for them.
  if (name.empty() || name.size() > 30) return false;
  // The bytes of a multi-byte UTF-8 character are 0x80 or above as unsigned char, so a name with
  // an accented letter fails here too.
  for (char c : name)
    if (!is_name_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// Tests each entry by itself and then against those after it. Both texts must be unique: lookup
// returns the first match, so a second entry with the same shortcode would be out of its reach,
// and a repeated emoji would show up twice in the result of an empty search. The comparison is by
// bytes, so one symbol with and without U+FE0F counts as two different emoji.
constexpr bool shortcodes_valid_and_unique() {
  for (std::size_t i = 0; i < EMOJI_COUNT; ++i) {
    // Also catches a list shorter than EMOJI_COUNT, because the elements left over at the end are
    // value-initialised and have empty texts. An entry with an empty emoji would make
    // replace_shortcodes delete its shortcode from the text.
    if (!valid_name(EMOJIS[i].shortcode) || EMOJIS[i].emoji.empty()) return false;
    // Starting at i + 1 compares each pair once and keeps an entry from being compared with
    // itself. That is 288 * 287 / 2 = 41328 pairs at compile time, growing with the square of the
    // table.
    for (std::size_t j = i + 1; j < EMOJI_COUNT; ++j)
      if (EMOJIS[i].shortcode == EMOJIS[j].shortcode || EMOJIS[i].emoji == EMOJIS[j].emoji)
        return false;
  }
  return true;
}
// Has to stand in this file, after the definition of EMOJIS: other files see only the extern
// declaration, whose contents a constant expression cannot read.
static_assert(shortcodes_valid_and_unique());

// An alias equal to a shortcode would never be reached.
constexpr bool aliases_distinct() {
  // Only the names are compared; the emoji are left out because sharing one with the table is what
  // an alias is for.
  for (std::size_t i = 0; i < ALIAS_COUNT; ++i) {
    // A list shorter than ALIAS_COUNT fails here, as its last elements would have empty names.
    if (!valid_name(ALIASES[i].alias)) return false;
    // lookup goes through EMOJIS first, so an alias "heart" with another emoji would still give
    // the table's heart. The rule also binds new table entries: a shortcode "party" added to
    // EMOJIS breaks the build until the alias of that name is removed.
    for (const auto& e : EMOJIS)
      if (e.shortcode == ALIASES[i].alias) return false;
    // Of two equal aliases lookup would take the earlier one and ignore the other, even if their
    // emoji differ.
    for (std::size_t j = i + 1; j < ALIAS_COUNT; ++j)
      if (ALIASES[i].alias == ALIASES[j].alias) return false;
  }
  return true;
}
static_assert(aliases_distinct());

}  // namespace

}  // namespace zarnu::emoji
