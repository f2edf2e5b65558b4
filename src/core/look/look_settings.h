/*
 * The settings that build_look and look_is_active read.
 */
#pragma once

namespace halvorn::core {

struct LookSettings {
  float ev = 0;
  float contrast = 0;
  float warmth = 0;
  float tint = 0;
  bool raw = false;
};

}  // namespace halvorn::core
