#!/usr/bin/env bash
# Signals from ffmpeg's lavfi sources through one lane's built-in chain
# (lane_dsp_driver), measured by ffmpeg's astats: peak and RMS levels in dB.
#   lane_dsp_astats_test.sh DRIVER FFMPEG
set -euo pipefail
driver="$1"
ffmpeg="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
passed=0
failed=0

# make NAME LAVFI-SOURCE: raw stereo f32le at 44100 Hz.
make_signal() {
  "$ffmpeg" -v error -y -f lavfi -i "$2" -ac 2 -ar 44100 -f f32le -c:a pcm_f32le "$work/$1.f32"
}

# level FILE STAT [FILTER]: astats' overall "Peak level dB" or "RMS level dB",
# after an optional filter (a time window); silence reads -1000.
level() {
  local filter="${3:+$3,}astats=measure_perchannel=none"
  "$ffmpeg" -hide_banner -nostats -f f32le -ar 44100 -ac 2 -i "$work/$1.f32" -af "$filter" -f null - 2>&1 |
    sed -n "s/.*] $2 level dB: //p" | tail -n 1 | sed 's/^-inf$/-1000/'
}

# check TEXT CONDITION (an awk expression over the figures a, b).
check() {
  local text="$1" condition="$2" a="$3" b="${4:-0}"
  if [[ "$a" =~ ^-?[0-9] ]] && [[ "$b" =~ ^-?[0-9] ]] && awk -v a="$a" -v b="$b" "BEGIN { exit !($condition) }"; then
    echo "ok   $text (a=$a b=$b)"
    passed=$((passed + 1))
  else
    echo "FAIL $text (a=$a b=$b)"
    failed=$((failed + 1))
  fi
}

make_signal sine "aevalsrc=0.9*sin(2*PI*997*t)|0.9*sin(2*PI*1499*t):s=44100:d=3"
make_signal noise "anoisesrc=color=white:amplitude=1:seed=7:r=44100:d=3"
make_signal tone "aevalsrc=0.1*sin(2*PI*997*t)|0.1*sin(2*PI*997*t):s=44100:d=3"
make_signal quiet "aevalsrc=0.0316*sin(2*PI*997*t)|0.0316*sin(2*PI*997*t):s=44100:d=3"
# Rises 48 dB over 3 s up to +6 dBFS: the limiter's hardest case.
make_signal rising "aevalsrc=pow(10\,(-42+16*t)/20)*sin(2*PI*440*t)|pow(10\,(-42+16*t)/20)*sin(2*PI*660*t):s=44100:d=3"

# The default chain (amount 0, no echo, effect block off, limiter off) passes
# the signal at its level once the reverb's 10 ms gain ramps from
# construction have settled.
for signal in sine noise; do
  "$driver" "$work/$signal.f32" "$work/$signal-default.f32"
  check "$signal: default chain keeps the peak" "a - b < 0.0001 && b - a < 0.0001" \
    "$(level "$signal-default" Peak atrim=start=0.1)" "$(level "$signal" Peak atrim=start=0.1)"
  check "$signal: default chain keeps the RMS level" "a - b < 0.0001 && b - a < 0.0001" \
    "$(level "$signal-default" RMS atrim=start=0.1)" "$(level "$signal" RMS atrim=start=0.1)"
done

# The limiter holds every signal under its ceiling and still lets it through.
for signal in sine noise rising; do
  for ceiling in -0.2 -1 -6; do
    "$driver" "$work/$signal.f32" "$work/$signal-limited.f32" production_effects_limiter_enabled=1 \
      production_effects_limiter_gain=12 production_effects_limiter_ceiling="$ceiling"
    peak="$(level "$signal-limited" Peak)"
    check "$signal: +12 dB into a $ceiling dB ceiling peaks at the ceiling" "a <= b + 0.0001 && a > b - 0.5" \
      "$peak" "$ceiling"
  done
done
"$driver" "$work/sine.f32" "$work/sine-limited.f32" production_effects_limiter_enabled=1 \
  production_effects_limiter_gain=12 production_effects_limiter_ceiling=-1
check "sine: limited RMS sits about 3 dB under the ceiling" "a > -4.6 && a < -4.0" "$(level sine-limited RMS)"

# Amount 1: the first compressor (threshold -32 dB, ratio 4, half parallel,
# 12 dB make-up) barely touches a -30 dBFS tone, whose envelope hovers about
# the threshold, but takes several dB off a -20 dBFS one; the second
# (threshold -3 dB) stays idle on both.
"$driver" "$work/quiet.f32" "$work/quiet-compressed.f32" track_compressor_amount=1
check "amount 1 lifts a -30 dBFS tone by almost the whole make-up" "a - b > 11.5 && a - b <= 12.0001" \
  "$(level quiet-compressed RMS atrim=start=0.5)" "$(level quiet RMS atrim=start=0.5)"
"$driver" "$work/tone.f32" "$work/tone-compressed.f32" track_compressor_amount=1
check "amount 1 lifts a -20 dBFS tone by clearly less than the make-up" "a - b > 6 && a - b < 10" \
  "$(level tone-compressed RMS atrim=start=0.5)" "$(level tone RMS atrim=start=0.5)"
"$driver" "$work/tone.f32" "$work/tone-half.f32" track_compressor_amount=0.5
check "amount 0.5 lifts it less than amount 1" "a < b" \
  "$(level tone-half RMS atrim=start=0.5)" "$(level tone-compressed RMS atrim=start=0.5)"

# Echo-out: 1 s of tone is recorded, then the wet goes up; with a 0.5 s time
# each half second holds one echo, 4 dB (8 dB per second) under the last.
"$driver" "$work/sine.f32" "$work/sine-echo.f32" transition_effect_delay_time=0.5 \
  --at 1 transition_effect_delay_dry_wet=1
first="$(level sine-echo RMS atrim=start=1.05:end=1.45)"
second="$(level sine-echo RMS atrim=start=1.55:end=1.95)"
third="$(level sine-echo RMS atrim=start=2.05:end=2.45)"
source="$(level sine RMS atrim=start=0.55:end=0.95)"
check "echo 1 is 4 dB under the recording" "a - b > -4.01 && a - b < -3.99" "$first" "$source"
check "echo 2 is 4 dB under echo 1" "a - b > -4.01 && a - b < -3.99" "$second" "$first"
check "echo 3 is 4 dB under echo 2" "a - b > -4.01 && a - b < -3.99" "$third" "$second"

# The reverb at full wet leaves no dry signal but keeps a tail after the tone.
make_signal burst "aevalsrc=if(lt(t\,0.5)\,0.5*sin(2*PI*997*t)\,0)|if(lt(t\,0.5)\,0.5*sin(2*PI*997*t)\,0):s=44100:d=2"
"$driver" "$work/burst.f32" "$work/burst-reverb.f32" effect_block_enabled=1 effect_block_dry_wet=0.5
check "reverb tail after the burst" "a > -40" "$(level burst-reverb RMS atrim=start=0.6:end=1.0)"
"$driver" "$work/burst.f32" "$work/burst-dry.f32" effect_block_enabled=0
check "no tail with the effect block off" "a < -100" "$(level burst-dry Peak atrim=start=0.6:end=1.0)"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
