// The menus and the room screens: main menu, settings, name entry, room
// selection and waiting room. Each runs once per frame inside the frame loop,
// after the background is cleared; keys act in the frame they are released.
#include <algorithm>
#include <cstdio>
#include <string>

#include "client/drawing.h"
#include "client/game.h"
#include "gfx/gfx.h"

namespace {

// Shared layout of these screens: texts centred on the window's middle, rows
// and font sizes in court units scaled by the height ratio.
constexpr double MENU_CENTER_X = 400.0;    // court units
constexpr double MENU_FONT_SIZE = 20.0;    // court units
constexpr size_t WAITING_LABEL_SIZE = 20;  // formatted player rows are cut to fit, terminator included

struct MenuLayout {
  int center_x;
  int font_size;
  double h_ratio;

  int row(double y) const { return static_cast<int>(y * h_ratio); }
};

MenuLayout menuLayout(double w_ratio, double h_ratio) {
  return MenuLayout{static_cast<int>(MENU_CENTER_X * w_ratio), static_cast<int>(MENU_FONT_SIZE * h_ratio), h_ratio};
}

}  // namespace

void Game::handle_menu_movement(size_t max_selection_value) {
  size_t candidate = selection_;
  if (gfx::IsKeyReleased(gfx::KEY_DOWN)) {
    candidate = selection_ + 1;
  } else if (gfx::IsKeyReleased(gfx::KEY_UP)) {
    candidate = selection_ - 1;  // wraps below 0 to the largest value, then bounded
  }
  selection_ = std::min(candidate, max_selection_value);
}

void Game::main_menu() {
  const MenuLayout layout = menuLayout(w_ratio_, h_ratio_);
  DrawTextCentered("Welcome to Kelvaro!", layout.center_x, layout.row(120), layout.font_size, gfx::RAYWHITE);

  std::string play_item = client_.connected ? "Play" : "Connecting to server...";
  if (selection_ == 0) {
    play_item = "< " + play_item + " >";
  }
  DrawTextCentered(play_item, layout.center_x, layout.row(160), layout.font_size, gfx::RAYWHITE);
  DrawTextCentered(selection_ == 1 ? "< Settings >" : "Settings", layout.center_x, layout.row(200), layout.font_size,
                   gfx::RAYWHITE);

  if (gfx::IsKeyReleased(gfx::KEY_ENTER)) {
    if (selection_ == 0 && client_.connected) {
      scene_ = SCENE_SET_NAME;
    } else if (selection_ == 1) {
      scene_ = SCENE_SETTINGS;
      selection_ = 0;
    }
  }
  handle_menu_movement(1);
}

void Game::settings() {
  const MenuLayout layout = menuLayout(w_ratio_, h_ratio_);
  const std::string resolution_text = "Resolution: < " + std::to_string(horizontal_resolution_) + " x " +
                                      std::to_string(vertical_resolution_) + " >";
  DrawTextCentered(resolution_text, layout.center_x, layout.row(120), layout.font_size, gfx::RAYWHITE);

  if (gfx::IsKeyReleased(gfx::KEY_ESCAPE)) {
    scene_ = SCENE_MAIN_MENU;
    selection_ = 0;
    return;
  }

  size_t candidate = selection_;
  if (gfx::IsKeyReleased(gfx::KEY_LEFT)) {
    candidate = selection_ - 1;  // Left on the first entry wraps to the last
  } else if (gfx::IsKeyReleased(gfx::KEY_RIGHT)) {
    candidate = selection_ + 1;
  }
  selection_ = std::min(candidate, AVAILABLE_RESOLUTIONS.size() - 1);

  // The chosen entry is applied every frame; the window is resized only on a change.
  const auto [width, height] = AVAILABLE_RESOLUTIONS[selection_];
  const int previous_width = horizontal_resolution_;
  const int previous_height = vertical_resolution_;
  w_ratio_ = static_cast<double>(static_cast<float>(width) / 800.0f);
  h_ratio_ = static_cast<double>(static_cast<float>(height) / 450.0f);
  horizontal_resolution_ = width;
  vertical_resolution_ = height;
  if (height != previous_height || width != previous_width) {
    gfx::SetWindowSize(width, height);
  }
}

void Game::set_name() {
  const MenuLayout layout = menuLayout(w_ratio_, h_ratio_);
  DrawTextCentered("Enter a username", layout.center_x, layout.row(120), layout.font_size, gfx::RAYWHITE);
  DrawTextCentered("Press enter to confirm", layout.center_x, layout.row(140), layout.font_size, gfx::RAYWHITE);

  // Each typed character is kept as the low byte of its code point; a zero
  // byte ends the frame's reading, and so does a full name, dropping that character.
  for (;;) {
    const auto byte = static_cast<char>(static_cast<unsigned char>(gfx::GetCharPressed()));
    if (byte == 0 || nickname_.size() >= NICKNAME_MAX_LENGTH) {
      break;
    }
    nickname_.push_back(byte);
  }
  if (gfx::IsKeyReleased(gfx::KEY_BACKSPACE) && !nickname_.empty()) {
    nickname_.pop_back();
  }
  DrawTextCentered(nickname_, layout.center_x, layout.row(160), layout.font_size, gfx::RAYWHITE);

  if (gfx::IsKeyReleased(gfx::KEY_ENTER) && !nickname_.empty()) {
    scene_ = SCENE_ROOM_SELECT;
    selection_ = 0;
    client_.nickname = nickname_;
  }
}

void Game::room_selection() {
  const MenuLayout layout = menuLayout(w_ratio_, h_ratio_);
  DrawTextCentered("Press R to refresh room list or press C to make a new room", layout.center_x, layout.row(20),
                   layout.font_size, gfx::RAYWHITE);
  DrawTextCentered("Rooms:", layout.center_x, layout.row(40), layout.font_size, gfx::RAYWHITE);

  // Rows go down the window in list order; a row that starts below its bottom
  // edge shows nothing, nor does any after it, so the drawing stops there
  // however long a list the server sent.
  const auto& rooms = client_.rooms;
  for (size_t i = 0; i < rooms.size(); ++i) {
    const int row = layout.row(60.0 + 20.0 * static_cast<double>(i));
    if (row >= vertical_resolution_) {
      break;
    }
    const std::string number = std::to_string(rooms[i]);
    const std::string line = i == selection_ ? "< " + number + " >" : number;
    gfx::DrawText(line.c_str(), layout.center_x, row, layout.font_size, gfx::RAYWHITE);
  }

  if (gfx::IsKeyReleased(gfx::KEY_C)) {
    client_.makeRoom();
  } else if (gfx::IsKeyReleased(gfx::KEY_R)) {
    client_.updateRoomList();
  } else if (gfx::IsKeyReleased(gfx::KEY_ENTER) && selection_ < rooms.size()) {
    client_.joinRoom(static_cast<uint16_t>(rooms[selection_]));
  }

  // While the list is empty the bound is the largest size_t: the selection is
  // held in range by the first frame that shows a list.
  handle_menu_movement(rooms.size() - 1);
}

void Game::wait_for_match_start() {
  const RoomState& room = *client_.room_state;
  const MenuLayout layout = menuLayout(w_ratio_, h_ratio_);
  DrawTextCentered("you are in room: " + std::to_string(room.current_room), layout.center_x, layout.row(100),
                   layout.font_size, gfx::LIGHTGRAY);
  DrawTextCentered("there are " + std::to_string(room.num_connected) + " players here", layout.center_x,
                   layout.row(120), layout.font_size, gfx::LIGHTGRAY);

  for (size_t i = 0; i < PLAYERS_PER_ROOM; ++i) {
    if (room.nicknames[i].empty()) {
      continue;  // the row stays empty: rows belong to slots
    }
    char label[WAITING_LABEL_SIZE];
    std::snprintf(label, sizeof label, "%s %d ms", room.nicknames[i].c_str(), static_cast<int>(room.pings[i]));
    DrawTextCentered(label, layout.center_x, layout.row(160.0 + 20.0 * static_cast<double>(i)), layout.font_size,
                     gfx::LIGHTGRAY);
  }
}
