// Every formula here keeps its written order of operations and its float/double
// choice: client and server must reach bit-identical states.
#include "game_state.h"

#include <cmath>
#include <random>

#include "network_signals.h"

// Two floats count as equal when their absolute difference, widened to double, is below EPSILON.
bool fcmp(float a, float b) {
  const float diff = std::fabs(a - b);
  return static_cast<double>(diff) < EPSILON;
}

// Only the court plane is measured; z is ignored.
float Vec3::magnitude2D() const { return std::sqrt(x * x + y * y); }

Vec3 Vec3::operator-(const Vec3& other) const { return Vec3{x - other.x, y - other.y, z - other.z}; }

Vec3& Vec3::operator*=(float factor) {
  x *= factor;
  y *= factor;
  z *= factor;
  return *this;
}

bool Vec3::operator==(const Vec3& other) const {
  return fcmp(x, other.x) && fcmp(y, other.y) && fcmp(z, other.z);
}

bool PhysicsState::operator==(const PhysicsState& other) const {
  return pos == other.pos && vel == other.vel && fcmp(jump_cooldown, other.jump_cooldown);
}

// Integer fields must match exactly, while positions, velocities, cooldowns and the timer are
// compared within EPSILON.
bool GameState::operator==(const GameState& other) const {
  return p1 == other.p1 && p2 == other.p2 && p3 == other.p3 && p4 == other.p4 && ball == other.ball &&
         target == other.target && landing_zone == other.landing_zone && team1_score == other.team1_score &&
         team2_score == other.team2_score && team1_points_to_give == other.team1_points_to_give &&
         team2_points_to_give == other.team2_points_to_give && tick == other.tick &&
         ball_state == other.ball_state && last_server == other.last_server && ball_owner == other.ball_owner &&
         can_owner_move == other.can_owner_move && is_blocking_allowed == other.is_blocking_allowed &&
         fcmp(timer, other.timer);
}

bool GameState::operator!=(const GameState& other) const { return !(*this == other); }

// Any index other than 0, 1 or 2, including a negative one, selects p4.
PhysicsState* playerFromIndex(GameState& state, int idx) {
  switch (idx) {
    case 0: return &state.p1;
    case 1: return &state.p2;
    case 2: return &state.p3;
    default: return &state.p4;
  }
}

// The pairs are 0 with 1 and 2 with 3. Any value other than 0, 1 or 2 maps to 2.
uint32_t getTeammateIdx(int player_idx) {
  switch (player_idx) {
    case 0: return 1;
    case 1: return 0;
    case 2: return 3;
    default: return 2;
  }
}

// The unsigned cast turns negatives into huge values. As a result, only 0 and 1 get the right
// half's centre, and every other index gets the left half's centre.
Vec3 centerOfOpposingCourt(int idx) {
  if (static_cast<unsigned>(idx) <= 1) return Vec3{600.0f, 225.0f, 0.0f};
  return Vec3{200.0f, 225.0f, 0.0f};
}

namespace {
// With a = 0 this gives previous, and with a = 1 it gives next. For example, previous 10, next 20
// and a = 0.25 give 12.5.
float blend(float previous, float next, double a) {
  return static_cast<float>(static_cast<double>(next) * a + static_cast<double>(previous) * (1.0 - a));
}
}  // namespace

Vec3 interpolate(Vec3& previous, Vec3& next, double a) {
  return Vec3{blend(previous.x, next.x, a), blend(previous.y, next.y, a), blend(previous.z, next.z, a)};
}

// Only position and velocity are blended; jump_cooldown keeps whatever a default-built
// PhysicsState holds.
PhysicsState interpolate(PhysicsState& previous, PhysicsState& next, double a) {
  PhysicsState out;
  out.pos = interpolate(previous.pos, next.pos, a);
  out.vel = interpolate(previous.vel, next.vel, a);
  return out;
}

GameState interpolate(GameState& previous, GameState& next, double a) {
  // Starting from a copy of previous means scores, ball state, owner and tick all come from the
  // older state; only motion and the timer are blended.
  GameState out = previous;
  out.p1 = interpolate(previous.p1, next.p1, a);
  out.p2 = interpolate(previous.p2, next.p2, a);
  out.p3 = interpolate(previous.p3, next.p3, a);
  out.p4 = interpolate(previous.p4, next.p4, a);
  out.ball = interpolate(previous.ball, next.ball, a);
  out.target = interpolate(previous.target, next.target, a);
  out.landing_zone = interpolate(previous.landing_zone, next.landing_zone, a);
  out.timer = blend(previous.timer, next.timer, a);
  return out;
}

// ---- The rules --------------------------------------------------------------

namespace {
constexpr float fall_speed = -86.666664f;  // after a jump's top: jump_speed / jump_cooldown
static_assert(fall_speed == -(jump_speed / jump_cooldown));
constexpr float serve_fall_speed = -40.0f;  // the server after its serve; ball and server in a failed one
constexpr float pass_start_height = 0.01f;  // a pass or lob leaves the ground at this height
constexpr float pass_climb_speed = 24.0f;   // 2 * ball_max_passing_height / ball_passing_time
constexpr float net_x = 400.0f;             // half of arena_width: blocks are measured from here
constexpr float player_max_y = 425.0f;      // arena_height - paddle_height
constexpr float target_max_y = 440.0f;      // the aim point may go a little lower than a square
constexpr float left_max_x = 375.0f;        // net_x - paddle_width
constexpr float right_min_x = 410.0f;       // net_x + center_line_width
constexpr float right_max_x = 775.0f;       // arena_width - paddle_width

// A NaN fails both comparisons and passes through unchanged.
void clamp(float& value, float lo, float hi) {
  if (value < lo) {
    value = lo;
  } else if (value > hi) {
    value = hi;
  }
}

// One explicit step: velocity times dt plus position, in double, rounded once.
float advance(float position, float velocity, double delta_time) {
  // For example, position 100, velocity 50 and dt 0.01 give 100.5.
  return static_cast<float>(static_cast<double>(velocity) * delta_time + static_cast<double>(position));
}

// Direction from the ball to `target` on the court: a unit vector, or the raw
// difference when the distance is 0.01 or less.
struct Aim {
  float x;
  float y;
  float magnitude;
};

// For example, a target 3 right and 4 down of the ball gives magnitude 5 and aim (0.6, 0.8).
Aim aimFromBall(const GameState& state, const Vec3& target) {
  Aim aim{target.x - state.ball.pos.x, target.y - state.ball.pos.y, 0.0f};
  aim.magnitude = std::sqrt(aim.x * aim.x + aim.y * aim.y);
  // Keeping the raw difference at tiny distances avoids dividing by a value near zero.
  if (static_cast<double>(aim.magnitude) > 0.01) {
    aim.x = aim.x / aim.magnitude;
    aim.y = aim.y / aim.magnitude;
  }
  return aim;
}

// A vertical speed that cannot carry an infinity or a NaN into the state: a
// flight time of 0 (ball right above its aim point) gives 0.
float finiteOrZero(float value) { return std::isfinite(value) ? value : 0.0f; }

// The player moves and jumps by its keys; `entry_z` is its height when the update began.
void movePlayer(PhysicsState& paddle, const InputMessage& input, double delta_time, float entry_z) {
  // Down wins over up and right wins over left when both are held.
  paddle.vel.y = input.down ? paddle_speed : input.up ? -paddle_speed : 0.0f;
  paddle.vel.x = input.right ? paddle_speed : input.left ? -paddle_speed : 0.0f;

  // The cooldown is counted down in double and rounded once, then floored at 0.
  float cooldown = static_cast<float>(static_cast<double>(paddle.jump_cooldown) - delta_time);
  if (cooldown < 0.0f) cooldown = 0.0f;
  paddle.jump_cooldown = cooldown;

  // Reaching jump_height on entry turns the climb into a fall, overriding any earlier vertical
  // speed.
  if (entry_z >= jump_height) paddle.vel.z = fall_speed;
  // A jump needs the ground, which means exactly zero height, plus a spent cooldown. The cooldown
  // was already reduced above, so one that runs out during this update allows the jump at once.
  if (entry_z == 0.0f && input.jump && paddle.jump_cooldown == 0.0f) {
    paddle.vel.z = jump_speed;
    paddle.jump_cooldown = jump_cooldown;
  }

  // Diagonals keep the same speed. With two keys held, each component becomes paddle_speed divided
  // by the square root of 2.
  const float magnitude = std::sqrt(paddle.vel.x * paddle.vel.x + paddle.vel.y * paddle.vel.y);
  if (static_cast<double>(magnitude) > 0.01) {
    paddle.vel.x = paddle.vel.x / magnitude * paddle_speed;
    paddle.vel.y = paddle.vel.y / magnitude * paddle_speed;
  }

  // Horizontal movement happens only on the ground; in the air the player keeps its court
  // position.
  if (entry_z == 0.0f) {
    paddle.pos.x = advance(paddle.pos.x, paddle.vel.x, delta_time);
    paddle.pos.y = advance(paddle.pos.y, paddle.vel.y, delta_time);
  }
  // Only y is clamped here. The x bound depends on the team and is applied in updateGameState.
  clamp(paddle.pos.y, 0.0f, player_max_y);
}

// The owner steers the aim point inside the half it attacks.
void steerTarget(GameState& state, const InputMessage& input, double delta_time, uint8_t player) {
  PhysicsState& target = state.target;
  target.vel.y = input.target_down ? target_speed : input.target_up ? -target_speed : 0.0f;
  target.vel.x = input.target_right ? target_speed : input.target_left ? -target_speed : 0.0f;

  const float magnitude = std::sqrt(target.vel.x * target.vel.x + target.vel.y * target.vel.y);
  if (static_cast<double>(magnitude) > 0.01) {
    target.vel.x = target.vel.x / magnitude * target_speed;
    target.vel.y = target.vel.y / magnitude * target_speed;
  }

  target.pos.x = advance(target.pos.x, target.vel.x, delta_time);
  // Players 0 and 1 aim into the right half and players 2 and 3 into the left.
  if (player <= 1) {
    clamp(target.pos.x, right_min_x, right_max_x);
  } else {
    clamp(target.pos.x, 0.0f, left_max_x);
  }
  target.pos.y = advance(target.pos.y, target.vel.y, delta_time);
  clamp(target.pos.y, 0.0f, target_max_y);
  // This also replaces a NaN height with 0.
  if (!(target.pos.z > 0.0f)) target.pos.z = 0.0f;
}

// The receive and the set: a pass scattered around the teammate, inside the own half.
void passToTeammate(GameState& state, uint8_t player, uint32_t next_ball_state) {
  // A positive ball_owner is the holder's index plus one, so the teammate now holds the ball. The
  // pass point is scattered by the tick and also marked as the landing zone.
  const uint32_t teammate_idx = getTeammateIdx(player);
  const PhysicsState& teammate = *playerFromIndex(state, static_cast<int>(teammate_idx));
  state.ball_state = next_ball_state;
  state.ball_owner = static_cast<int16_t>(teammate_idx + 1);
  const Vec3 pass_target =
      movePositionRandomly(teammate.pos, passing_min_dist, passing_max_dist, state.tick, player);
  passBallToTarget(state, pass_target);
  state.landing_zone.pos = pass_target;
}

void ownerActions(GameState& state, PhysicsState& paddle, const InputMessage& input, uint8_t player) {
  switch (state.ball_state) {
    case BALL_STATE_READY_TO_SERVE:
      // On the toss, the ball is placed at the paddle's side at half its height, and both rise at
      // ball_up_speed. The aim point resets to the opposing half's centre.
      if (input.jump) {  // the toss
        state.ball_state = BALL_STATE_IN_SERVICE;
        state.ball.pos.x = paddle.pos.x + paddle_width;
        state.ball.pos.y = paddle.pos.y + paddle_height / 2.0f;
        paddle.vel.z = ball_up_speed;
        state.ball.vel.z = ball_up_speed;
        state.target.pos = centerOfOpposingCourt(player);
      }
      break;
    case BALL_STATE_IN_SERVICE:
      // The timer grows only in updateGameState during IN_SERVICE, so a serve is possible only
      // after service_hittable_time has passed there.
      if (state.timer > service_hittable_time && input.hit) {  // the serve
        state.ball_state = BALL_STATE_TRAVELLING;
        // A negative owner records the striker as minus its index, so player 0 stores 0.
        state.ball_owner = static_cast<int16_t>(-player);
        state.can_owner_move = true;
        state.is_blocking_allowed = false;
        state.landing_zone.pos = state.target.pos;
        state.ball.pos.z = paddle.pos.z;
        sendBallDownToTarget(state, state.target.pos, ball_serving_speed);
        paddle.vel.z = serve_fall_speed;
      }
      break;
    case BALL_STATE_FIRST_PASS:
      // A set needs closeness in the court plane, reach in height and the hit key.
      if (playerBallInCollision(state.ball.pos, paddle.pos) && playerCanReachUpToBall(state.ball.pos, paddle.pos) &&
          input.hit) {  // the set
        passToTeammate(state, player, BALL_STATE_SECOND_PASS);
        state.target.pos = centerOfOpposingCourt(player);
      }
      break;
    case BALL_STATE_SECOND_PASS:
      if (!playerBallInCollision(state.ball.pos, paddle.pos) || !input.hit) break;
      // A high enough player spikes, which alone enables blocking. Otherwise a player in reach
      // bumps upward with a scattered aim.
      if (paddle.pos.z > spiking_min_player_z) {  // the spike
        state.ball_state = BALL_STATE_TRAVELLING;
        state.ball_owner = static_cast<int16_t>(-player);
        state.landing_zone.pos = state.target.pos;
        state.is_blocking_allowed = true;
        sendBallDownToTarget(state, state.target.pos, ball_spiking_speed);
      } else if (playerCanReachUpToBall(state.ball.pos, paddle.pos)) {  // the bump
        // Player 0 becomes -1, so its bump point is clamped into the right half like player 1's,
        // while -2 and -3 select the left half.
        const int tmp_player = player == 0 ? -1 : -static_cast<int>(player);
        state.target.pos =
            movePositionRandomly(state.target.pos, bumping_xy_penalty, -bumping_xy_penalty, state.tick, tmp_player);
        state.ball_state = BALL_STATE_TRAVELLING;
        state.ball_owner = static_cast<int16_t>(-player);
        state.landing_zone.pos = state.target.pos;
        state.is_blocking_allowed = false;
        sendBallUpToTarget(state, state.target.pos, ball_shooting_speed);
      }
      break;
    default:
      break;
  }
}

// A travelling ball meets a player who did not strike it: lob apex, block or receive.
void nonOwnerActions(GameState& state, const PhysicsState& paddle, const InputMessage& input, uint8_t player,
                     float entry_z) {
  // This is the apex of a lob: a rising ball at the passing height turns downward. Once its
  // vertical speed is negative, later players in the same tick leave it alone.
  if (state.ball.vel.z > 0.0f && state.ball.pos.z >= ball_max_passing_height) {
    state.ball.vel.z = -state.ball.vel.z;
  }

  const int own_team_striker = -static_cast<int>(player);
  const int teammate_striker = -static_cast<int>(getTeammateIdx(player));
  // Strikers are stored as minus their index, so comparing against both team members' negatives
  // tells whether the other team struck the ball.
  const bool struck_by_other_team = state.ball_owner != own_team_striker && state.ball_owner != teammate_striker;

  const float dx = paddle.pos.x - state.ball.pos.x;
  const float dy = paddle.pos.y - state.ball.pos.y;
  const float distance = std::sqrt(dx * dx + dy * dy);
  // A block needs all of the following: a spike, the ball close in the court plane, a player near
  // the net line and high enough on entry, and the other team as striker.
  if (state.is_blocking_allowed && distance < blocking_max_dist_from_center &&
      std::fabs(paddle.pos.x - net_x) < blocking_max_dist_from_center && entry_z >= blocking_min_height &&
      struck_by_other_team) {
    state.target.pos = centerOfOpposingCourt(player);
    // Passing the striker's index as -ball_owner clamps the scattered point into the striker's own
    // half, where the block sends the ball.
    const Vec3 down_target =
        movePositionRandomly(state.target.pos, passing_min_dist, passing_max_dist, state.tick, -state.ball_owner);
    sendBallDownToTarget(state, down_target, ball_blocked_speed);
    state.target.pos = down_target;
    state.landing_zone.pos = down_target;
    // The blocker becomes the striker, so a later receive is judged against it.
    state.ball_owner = static_cast<int16_t>(-player);
  } else if (playerBallInCollision(state.ball.pos, paddle.pos) && input.hit && struck_by_other_team) {
    // A receive sends the ball to the teammate as the first pass.
    passToTeammate(state, player, BALL_STATE_FIRST_PASS);
  }
}
}  // namespace

// The reach grows with the ball's height through Z_TO_SIZE_RATIO, so a higher ball can be touched
// from farther away.
bool playerBallInCollision(const Vec3 ball_pos, const Vec3 player_pos) {
  const float dx = player_pos.x - ball_pos.x;
  const float dy = player_pos.y - ball_pos.y;
  const float distance = std::sqrt(dx * dx + dy * dy);
  const float drawn_radius = ball_pos.z * Z_TO_SIZE_RATIO + ball_radius;
  const float reach = (drawn_radius + hit_leeway) + paddle_width;
  return distance < reach;
}

// Only the vertical gap is checked; closeness in the court plane is left to playerBallInCollision.
bool playerCanReachUpToBall(const Vec3 ball_pos, const Vec3 player_pos) {
  return std::fabs(ball_pos.z - player_pos.z) < hitting_max_z_dist;
}

// The flight time is the court distance divided by speed, and the vertical speed brings z to 0
// exactly then. For example, distance 200, speed 400 and z 30 give 0.5 s and vel.z -60.
void sendBallDownToTarget(GameState& state, const Vec3 target, float speed) {
  const Aim aim = aimFromBall(state, target);
  state.ball.vel.x = aim.x * speed;
  state.ball.vel.y = aim.y * speed;
  const float flight_time = aim.magnitude / speed;
  state.ball.vel.z = finiteOrZero(-state.ball.pos.z / flight_time);
}

// The ball covers the court distance in ball_passing_time, whatever that distance is. The apex
// turn happens in updateGameState for the FIRST_PASS and SECOND_PASS states.
void passBallToTarget(GameState& state, const Vec3 target) {
  const Aim aim = aimFromBall(state, target);
  const float desired_xy_speed = aim.magnitude / ball_passing_time;
  state.ball.pos.z = pass_start_height;
  state.ball.vel = Vec3{aim.x * desired_xy_speed, aim.y * desired_xy_speed, pass_climb_speed};
}

// A climb speed of twice the height over the flight time lifts and lowers the ball over the same
// time at a constant speed. For example, a 0.5 s flight gives four times ball_max_passing_height
// per second.
void sendBallUpToTarget(GameState& state, const Vec3 target, float speed) {
  const Aim aim = aimFromBall(state, target);
  state.ball.pos.z = pass_start_height;
  state.ball.vel.x = aim.x * speed;
  state.ball.vel.y = aim.y * speed;
  const float flight_time = aim.magnitude / speed;
  const float half_climb_speed = ball_max_passing_height / flight_time;
  state.ball.vel.z = finiteOrZero(half_climb_speed + half_climb_speed);
}

// Straight from 64 bits to single precision: a detour through double could round twice.
float unitFromDraw(uint64_t draw) {
  // Scaling by 2^-64 maps a draw into [0, 1]. Draws near 2^64 round up to exactly 1, so those are
  // replaced by the largest float below 1.
  const float r = static_cast<float>(draw) * 0x1p-64f;
  return r == 1.0f ? 0x1.fffffep-1f : r;
}

// The offset depends on `tick` alone; `min` and `max` take no part in it.
Vec3 movePositionRandomly(const Vec3 pos, float min, float max, uint32_t tick, int player_idx) {
  (void)min;
  (void)max;
  // Seeding with the tick alone gives client and server the same offset for the same tick.
  std::mt19937_64 rand(static_cast<uint64_t>(tick));
  const float r1 = unitFromDraw(rand());
  const float r2 = unitFromDraw(rand());
  // dx falls in [-100, 100) and dy in [0, 100). For example, r1 = 0.25 gives dx = -50.
  const float scaled = r1 * 200.0f;
  const float dx = scaled - 100.0f;
  const float dy = r2 * 100.0f;

  Vec3 pass_target{pos.x + dx, pos.y + dy, pos.z};
  // Indices 0 and 1 and strikers -2 and -3 clamp to the left half; every other value clamps to the
  // right half.
  const bool left_half = player_idx == 0 || player_idx == 1 || player_idx == -2 || player_idx == -3;
  if (left_half) {
    clamp(pass_target.x, 0.0f, left_max_x);
  } else {
    clamp(pass_target.x, right_min_x, right_max_x);
  }
  clamp(pass_target.y, 0.0f, player_max_y);
  return pass_target;
}

// Movement runs first, then the owner's aim and actions or a non-owner's response to a travelling
// ball, and finally the vertical step.
void updatePlayerState(GameState& state, const InputMessage& input, double delta_time, uint8_t player) {
  PhysicsState& paddle = *playerFromIndex(state, player);
  // Only a holding owner is positive, so a struck ball with a negative or zero owner makes no one
  // the owner here.
  const bool is_owner = state.ball_owner == player + 1;
  const float entry_z = paddle.pos.z;

  // The server stands still from the start of its rally until it serves.
  if (!is_owner || state.can_owner_move) movePlayer(paddle, input, delta_time, entry_z);

  if (is_owner) {
    if (state.ball_state == BALL_STATE_IN_SERVICE || state.ball_state == BALL_STATE_SECOND_PASS) {
      steerTarget(state, input, delta_time, player);
    }
    ownerActions(state, paddle, input, player);
  } else if (state.ball_state == BALL_STATE_TRAVELLING) {
    nonOwnerActions(state, paddle, input, player, entry_z);
  }

  // The step starts from the entry height with this update's vertical speed, so a jump, serve or
  // fall takes effect at once.
  paddle.pos.z = advance(entry_z, paddle.vel.z, delta_time);
  if (!(paddle.pos.z > 0.0f)) paddle.pos.z = 0.0f;
}

// The x clamps per team run first, then the ball's state changes, then the ball moves.
void updateGameState(GameState& state, double delta_time) {
  clamp(state.p1.pos.x, 0.0f, left_max_x);
  clamp(state.p2.pos.x, 0.0f, left_max_x);
  clamp(state.p3.pos.x, right_min_x, right_max_x);
  clamp(state.p4.pos.x, right_min_x, right_max_x);

  switch (state.ball_state) {
    case BALL_STATE_IN_SERVICE:
      state.timer = static_cast<float>(static_cast<double>(state.timer) + delta_time);
      if (state.timer > service_max_time) state.ball_state = BALL_STATE_FAILED_SERVICE;
      break;
    case BALL_STATE_FAILED_SERVICE: {
      // The serving owner is positive, so ball_owner - 1 is the server's index. Both bodies keep
      // falling every tick until the ball reaches the ground, which scores for the other team.
      PhysicsState& server = *playerFromIndex(state, state.ball_owner - 1);
      state.timer = 0.0f;
      server.vel.z = serve_fall_speed;
      state.ball.vel.z = serve_fall_speed;
      if (state.ball.pos.z <= 0.0f) {
        giveOpponentPoints(state, 1, state.ball_owner - 1);
        state.ball_state = BALL_STATE_GAME_OVER;
        state.timer = 0.0f;
      }
      break;
    }
    case BALL_STATE_TRAVELLING:
      // A travelling ball within target_radius of the aim point scores for its striker, whose
      // index -ball_owner recovers.
      if ((state.ball.pos - state.target.pos).magnitude2D() < target_radius) {
        givePlayerPoints(state, 1, -state.ball_owner);
        state.ball_state = BALL_STATE_GAME_OVER;
        state.timer = 0.0f;
      }
      break;
    case BALL_STATE_FIRST_PASS:
    case BALL_STATE_SECOND_PASS:
      if (state.ball.vel.z > 0.0f && state.ball.pos.z >= ball_max_passing_height) {
        // A pass turns at its apex, keeping 95% of its speed. A pass that reaches the ground
        // scores for the team opposing ball_owner - 1, the teammate meant to play it.
        state.ball.vel.z = static_cast<float>(static_cast<double>(state.ball.vel.z) * -0.95);
      } else if (state.ball.pos.z <= 0.0f) {
        giveOpponentPoints(state, 1, state.ball_owner - 1);
        state.ball_state = BALL_STATE_GAME_OVER;
        state.timer = 0.0f;
      }
      break;
    case BALL_STATE_GAME_OVER:
      state.timer = static_cast<float>(static_cast<double>(state.timer) + delta_time);
      // The final state stays visible for game_over_grace_period before the next round is set up.
      if (state.timer > game_over_grace_period) resetRound(state);
      break;
    default:
      break;
  }

  // The ball moves after the state switch, so a ball sent by a player this tick moves in the same
  // tick.
  state.ball.pos.x = advance(state.ball.pos.x, state.ball.vel.x, delta_time);
  state.ball.pos.y = advance(state.ball.pos.y, state.ball.vel.y, delta_time);
  const float z = advance(state.ball.pos.z, state.ball.vel.z, delta_time);
  state.ball.pos.z = z > 0.0f ? z : 0.0f;
}

namespace {
// Start squares, velocities at rest, cooldowns spent; target and landing zone at the origin.
void placePlayers(GameState& state) {
  // The start rows sit a quarter and three quarters of the way down the court.
  const float top_y = arena_height / 4.0f;
  const float bottom_y = arena_height * 3.0f / 4.0f;
  const float right_x = arena_width - starting_dist_from_screen - paddle_width;
  const Vec3 starts[4] = {{starting_dist_from_screen, top_y, 0.0f},
                          {starting_dist_from_screen, bottom_y, 0.0f},
                          {right_x, top_y, 0.0f},
                          {right_x, bottom_y, 0.0f}};
  for (int i = 0; i < 4; ++i) {
    PhysicsState& body = *playerFromIndex(state, i);
    body.pos = starts[i];
    body.vel = Vec3{};
    body.jump_cooldown = 0.0f;
  }
  state.target.pos = Vec3{};
  state.target.vel = Vec3{};
  state.landing_zone.pos = Vec3{};
  state.landing_zone.vel = Vec3{};
}
}  // namespace

void resetGameState(GameState& state) {
  placePlayers(state);
  // Player index 0 serves first, with the ball beside it at half the paddle's height.
  state.ball.pos = Vec3{state.p1.pos.x + paddle_width, state.p1.pos.y + paddle_height / 2.0f, 0.0f};
  state.ball.vel = Vec3{};
  state.team1_score = 0;
  state.team2_score = 0;
  state.team1_points_to_give = 0;
  state.team2_points_to_give = 0;
  state.ball_state = BALL_STATE_READY_TO_SERVE;
  state.last_server = 1;
  state.ball_owner = 1;
  state.can_owner_move = false;
  state.is_blocking_allowed = false;
  state.timer = 0.0f;
}

void resetRound(GameState& state) {
  placePlayers(state);
  state.ball_state = BALL_STATE_READY_TO_SERVE;

  // The serve rotates 1 → 2 → 3 → 4 → 1; for example, a last server of 4 gives 1.
  int next_server = state.last_server + 1;
  if (next_server > 4) next_server = 1;
  state.last_server = static_cast<uint8_t>(next_server);
  state.ball_owner = static_cast<int16_t>(next_server);
  state.can_owner_move = false;
  state.is_blocking_allowed = false;

  // Points earned during the rally reach the scores only here, when the next round starts.
  state.team1_score = static_cast<uint16_t>(state.team1_score + state.team1_points_to_give);
  state.team2_score = static_cast<uint16_t>(state.team2_score + state.team2_points_to_give);
  state.team1_points_to_give = 0;
  state.team2_points_to_give = 0;
  state.timer = 0.0f;

  const Vec3 corner = playerFromIndex(state, next_server - 1)->pos;
  state.ball.pos = Vec3{corner.x + paddle_width, corner.y + paddle_height, 0.0f};
  state.ball.vel = Vec3{};
}

void giveOpponentPoints(GameState& state, int points, int player_idx) {
  // The unsigned cast keeps only 0 and 1 on team 1. A fault by either of them scores for team 2,
  // and any other index, negatives included, scores for team 1.
  if (static_cast<unsigned>(player_idx) <= 1) {
    state.team2_points_to_give = static_cast<uint16_t>(state.team2_points_to_give + points);
  } else {
    state.team1_points_to_give = static_cast<uint16_t>(state.team1_points_to_give + points);
  }
}

void givePlayerPoints(GameState& state, int points, int player_idx) {
  // This mirrors giveOpponentPoints: indices 0 and 1 score for team 1, and every other index
  // scores for team 2.
  if (static_cast<unsigned>(player_idx) <= 1) {
    state.team1_points_to_give = static_cast<uint16_t>(state.team1_points_to_give + points);
  } else {
    state.team2_points_to_give = static_cast<uint16_t>(state.team2_points_to_give + points);
  }
}
