#!/usr/bin/env bash
# Signals from ffmpeg's lavfi sources through single stages of the driver,
# compared sample by sample with independent double-precision references:
# the production stage with limiter_reference.py for several settings
# (look-ahead on and off, hard and soft knees, soft clip, links), the two
# track compressors with compressor_reference.py for several amounts.
#   lane_dsp_reference_test.sh DRIVER FFMPEG PYTHON
set -euo pipefail
driver="$1"
ffmpeg="$2"
python="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$ffmpeg" -v error -y -filter_complex \
  "anoisesrc=color=pink:amplitude=0.8:seed=3:r=44100:d=0.3[a];anoisesrc=color=white:amplitude=0.5:seed=5:r=44100:d=0.3[b];[a][b]amerge=inputs=2" \
  -ac 2 -ar 44100 -f f32le -c:a pcm_f32le "$work/in.f32"
passed=0
failed=0
# gain ceiling knee attack release look-ahead soft-clip link
while read -r gain ceiling knee attack release lookahead clip link; do
  "$driver" "$work/in.f32" "$work/out.f32" --only production production_effects_limiter_enabled=1 \
    production_effects_limiter_gain="$gain" production_effects_limiter_ceiling="$ceiling" \
    production_effects_limiter_knee="$knee" production_effects_limiter_attack="$attack" \
    production_effects_limiter_release="$release" production_effects_limiter_lookahead="$lookahead" \
    production_effects_limiter_soft_clip="$clip" production_effects_limiter_stereo_link="$link"
  if result="$("$python" "$here/limiter_reference.py" "$work/in.f32" "$work/out.f32" \
      "$gain" "$ceiling" "$knee" "$attack" "$release" "$lookahead" "$clip" "$link")"; then
    echo "ok   $gain $ceiling $knee $attack $release $lookahead $clip $link: $result"
    passed=$((passed + 1))
  else
    echo "FAIL $gain $ceiling $knee $attack $release $lookahead $clip $link: $result"
    failed=$((failed + 1))
  fi
done <<'SETTINGS'
9 -2 3 0.5 80 13 0.5 0.4
6 -0.2 0.001 0 275 13 0 0.6
12 -1 6 5 20 16 1 1
6 -3 0.001 10 500 0 0 0
SETTINGS

# Noise that jumps up by 20 dB on the left, a tone that drops by 14 dB on the
# right, so the compressors attack and release.
"$ffmpeg" -v error -y -f lavfi \
  -i "aevalsrc=0.6*(2*random(0)-1)*if(lt(t\,0.25)\,0.1\,1)|0.7*sin(2*PI*330*t)*if(lt(t\,0.25)\,1\,0.2):s=44100:d=0.5" \
  -ac 2 -ar 44100 -f f32le -c:a pcm_f32le "$work/steps.f32"
for amount in 0.3 0.75 1; do
  "$driver" "$work/steps.f32" "$work/compressed.f32" --only compressors track_compressor_amount="$amount"
  if result="$("$python" "$here/compressor_reference.py" "$work/steps.f32" "$work/compressed.f32" "$amount")"; then
    echo "ok   compressors at amount $amount: $result"
    passed=$((passed + 1))
  else
    echo "FAIL compressors at amount $amount: $result"
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
