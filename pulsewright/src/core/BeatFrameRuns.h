#pragma once
// Runs of consecutive beat frames in a decoded path, as (first, end) frame
// pairs with `end` excluded, in frame order. Shared by the trackers that
// place one beat per run.
#include <cstddef>
#include <utility>
#include <vector>

std::vector<std::pair<std::size_t, std::size_t>> beat_frame_runs(const std::vector<bool>& is_beat_frame);
