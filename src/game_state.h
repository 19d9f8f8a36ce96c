// The match model shared by the server and the client.
//
// In: a GameState and one player's InputMessage for one tick. Out: the next
// GameState, after the world step of that tick. Called by a room's simulation
// thread on the server (the authoritative match) and by the client's match scene
// and message pump (prediction and replay). Every result must be bit-identical
// on both sides, so this unit is compiled without FMA contraction or fast-math,
// and each formula below keeps the order of operations and the float/double
// choice it is written with: one rounding per operation, in the order written.
#pragma once

#include <cstddef>
#include <cstdint>

struct InputMessage;

constexpr double TICK_RATE = 64.0;                     // ticks per second
constexpr double DESIRED_TICK_LENGTH = 1.0 / TICK_RATE; // seconds per tick
constexpr double EPSILON = 0.8;                         // tolerance of fcmp, court units
constexpr float Z_TO_SIZE_RATIO = 0.3f;                 // apparent growth per unit of height
constexpr size_t MAX_ROOMS = 16;                        // rooms in the server's lobby

constexpr uint32_t BALL_STATE_READY_TO_SERVE = 0;
constexpr uint32_t BALL_STATE_IN_SERVICE = 1;
constexpr uint32_t BALL_STATE_TRAVELLING = 2;
constexpr uint32_t BALL_STATE_FAILED_SERVICE = 3;
constexpr uint32_t BALL_STATE_FIRST_PASS = 4;
constexpr uint32_t BALL_STATE_SECOND_PASS = 5;
constexpr uint32_t BALL_STATE_GAME_OVER = 6;

// Tuning constants of the rules.
constexpr float arena_width = 800.0f;                   // court units
constexpr float arena_height = 450.0f;                  // court units
constexpr float paddle_width = 25.0f;                   // side of a player square
constexpr float paddle_height = 25.0f;                  // side of a player square
constexpr float starting_dist_from_screen = 20.0f;      // start squares from the side edges
constexpr float paddle_speed = 195.0f;                  // units per second
constexpr float target_speed = 225.0f;                  // units per second
constexpr float target_radius = 10.0f;                  // a travelling ball scores inside it
constexpr float ball_radius = 15.0f;                    // at height 0
constexpr float hit_leeway = -0.1f;                     // added to the reach distance
constexpr float ball_serving_speed = 400.0f;            // units per second, horizontal
constexpr float ball_shooting_speed = 250.0f;           // bump, units per second
constexpr float ball_spiking_speed = 500.0f;            // units per second
constexpr float ball_blocked_speed = 300.0f;            // units per second
constexpr float ball_up_speed = 20.0f;                  // toss, units per second
constexpr float max_bounce_angle = 35.0f;               // degrees; unused by the rules
constexpr float center_line_width = 10.0f;              // the net, x 400 to 410
constexpr float ball_max_passing_height = 30.0f;        // apex of passes and lobs
constexpr float jump_speed = 130.0f;                    // units per second
constexpr float jump_height = 25.0f;                    // a jump turns down here
constexpr float passing_max_dist = 100.0f;              // random destinations
constexpr float passing_min_dist = -100.0f;             // random destinations
constexpr float hitting_max_z_dist = 6.0f;              // height difference to touch
constexpr float spiking_min_player_z = 6.0f;            // above it a hit is a spike
constexpr float bumping_xy_penalty = 70.0f;             // bump's random destination
constexpr float blocking_max_dist_from_center = 40.0f;  // block reach from x 400
constexpr float blocking_min_height = 23.0f;            // lowest blocking height
constexpr float service_hittable_time = 0.5f;           // seconds after the toss
constexpr float service_max_time = 2.5f;                // seconds after the toss
constexpr float ball_passing_time = 2.5f;               // seconds of a pass or set
constexpr float game_over_grace_period = 0.5f;          // seconds between rallies
constexpr float jump_cooldown = 1.5f;                   // seconds between jumps

// Tolerant comparison: |a - b| in single precision, below EPSILON in double.
bool fcmp(float a, float b);

struct Vec3 {
  float x = 0.0f;  // to the right
  float y = 0.0f;  // downwards
  float z = 0.0f;  // height above the court

  float magnitude2D() const;
  Vec3 operator-(const Vec3& other) const;
  Vec3& operator*=(float factor);
  bool operator==(const Vec3& other) const;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(x, y, z);
  }
};

struct PhysicsState {
  Vec3 pos;
  Vec3 vel;                    // units per second
  float jump_cooldown = 0.0f;  // seconds

  bool operator==(const PhysicsState& other) const;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(pos, vel, jump_cooldown);
  }
};

struct GameState {
  PhysicsState p1;
  PhysicsState p2;
  PhysicsState p3;
  PhysicsState p4;
  PhysicsState ball;
  PhysicsState target;
  PhysicsState landing_zone;
  uint16_t team1_score = 0;
  uint16_t team2_score = 0;
  uint16_t team1_points_to_give = 0;
  uint16_t team2_points_to_give = 0;
  uint32_t tick = 0;
  uint32_t ball_state = BALL_STATE_READY_TO_SERVE;
  uint8_t last_server = 1;   // 1-based number of the serving player
  int16_t ball_owner = 1;    // k > 0: player k-1 holds or receives; k <= 0: player -k struck last
  bool can_owner_move = false;
  bool is_blocking_allowed = false;
  float timer = 0.0f;        // seconds

  bool operator==(const GameState& other) const;
  bool operator!=(const GameState& other) const;

  template <class Archive>
  void serialize(Archive& ar) {
    ar(p1, p2, p3, p4, ball, target, landing_zone, team1_score, team2_score,
       team1_points_to_give, team2_points_to_give, tick, ball_state, last_server,
       ball_owner, can_owner_move, is_blocking_allowed, timer);
  }
};

// Body of player idx: 0 -> p1, 1 -> p2, 2 -> p3, anything else -> p4.
PhysicsState* playerFromIndex(GameState& state, int idx);
// 0 -> 1, 1 -> 0, 2 -> 3, anything else -> 2.
uint32_t getTeammateIdx(int player_idx);
// Centre of the half opposing player idx: (600, 225) for 0 and 1, else (200, 225).
Vec3 centerOfOpposingCourt(int idx);

// Blends previous towards next by a (not clamped); non-float fields come from previous.
Vec3 interpolate(Vec3& previous, Vec3& next, double a);
PhysicsState interpolate(PhysicsState& previous, PhysicsState& next, double a);
GameState interpolate(GameState& previous, GameState& next, double a);

// Reach tests, launches and random destinations.
bool playerBallInCollision(const Vec3 ball_pos, const Vec3 player_pos);
bool playerCanReachUpToBall(const Vec3 ball_pos, const Vec3 player_pos);
void sendBallDownToTarget(GameState& state, const Vec3 target, float speed);
void passBallToTarget(GameState& state, const Vec3 target);
void sendBallUpToTarget(GameState& state, const Vec3 target, float speed);
// `pos` moved by an offset drawn from a generator seeded with `tick` alone, kept
// inside the half named by player_idx; min and max do not affect the result.
Vec3 movePositionRandomly(const Vec3 pos, float min, float max, uint32_t tick, int player_idx);
// A 64-bit draw as a float in [0, 1): rounded once to single precision, scaled by 2^-64.
float unitFromDraw(uint64_t draw);

// One player's input for one tick.
void updatePlayerState(GameState& state, const InputMessage& input, double delta_time, uint8_t player);
// One world step, after the inputs of the tick.
void updateGameState(GameState& state, double delta_time);
// Start of a match; keeps tick.
void resetGameState(GameState& state);
// Start of the next rally; called by updateGameState.
void resetRound(GameState& state);
void giveOpponentPoints(GameState& state, int points, int player_idx);
void givePlayerPoints(GameState& state, int points, int player_idx);
