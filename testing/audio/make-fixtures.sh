#!/usr/bin/env bash
# Writes the audio test files into the folder given as the only argument.
# Every file is made from FFmpeg's lavfi sources, so nothing binary lives in
# the repository and any machine with the ffmpeg command line can rebuild them.
set -euo pipefail
out="${1:?usage: make-fixtures.sh OUTPUT_DIR}"
mkdir -p "$out"
cd "$out"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }

# A tone per channel keeps the channels distinguishable, so a swapped or
# duplicated channel shows up in comparisons.
# lavfi_source FREQUENCY_OF_CHANNEL rate channels seconds: an aevalsrc source whose
# channel c is 0.4*sin(2*PI*f*t), f being what FREQUENCY_OF_CHANNEL c prints.
lavfi_source() {
  local frequency=$1 rate=$2 ch=$3 secs=$4 expr="" c
  for ((c = 0; c < ch; c++)); do
    expr+="${expr:+|}0.4*sin(2*PI*($("$frequency" "$c"))*t)"
  done
  printf 'aevalsrc=%s:s=%s:d=%s' "$expr" "$rate" "$secs"
}
tone_frequency() { echo $((220 + 110 * $1)); }
tone() { lavfi_source tone_frequency "$@"; } # rate channels seconds

ff -f lavfi -i "$(tone 44100 2 3)" -c:a libmp3lame -b:a 192k stereo_44100.mp3
ff -f lavfi -i "$(tone 22050 1 3)" -c:a libmp3lame -b:a 64k mono_22050.mp3
ff -f lavfi -i "$(tone 48000 2 3)" -c:a libmp3lame -b:a 192k stereo_48000.mp3
ff -f lavfi -i "$(tone 44100 2 3)" -c:a aac -b:a 160k -f adts stereo_44100.aac
ff -f lavfi -i "$(tone 48000 2 3)" -c:a aac -b:a 160k stereo_48000.m4a
ff -f lavfi -i "$(tone 44100 2 3)" -c:a flac stereo_44100.flac
ff -f lavfi -i "$(tone 48000 6 2)" -c:a flac -channel_layout 5.1 surround51_48000.flac
ff -f lavfi -i "$(tone 44100 2 3)" -c:a libvorbis -q:a 4 stereo_44100.ogg
ff -f lavfi -i "$(tone 48000 2 3)" -c:a libopus -b:a 128k stereo_48000.opus
ff -f lavfi -i "$(tone 44100 2 3)" -c:a pcm_s16le stereo_44100_s16.wav
ff -f lavfi -i "$(tone 48000 2 3)" -c:a pcm_s24le stereo_48000_s24.wav
ff -f lavfi -i "$(tone 44100 2 3)" -c:a pcm_f32le stereo_44100_f32.wav
ff -f lavfi -i "$(tone 22050 1 3)" -c:a pcm_s16le mono_22050_s16.wav
ff -f lavfi -i "$(tone 48000 6 2)" -c:a pcm_s16le -channel_layout 5.1 surround51_48000_s16.wav

# The audio track of a film: the video stream comes first on purpose.
ff -f lavfi -i "testsrc=size=160x120:rate=25:duration=3" -f lavfi -i "$(tone 48000 2 3)" \
   -map 0:v -map 1:a -c:v mpeg4 -c:a aac -b:a 128k video_with_audio.mp4
# Video and no audio at all.
ff -f lavfi -i "testsrc=size=160x120:rate=25:duration=1" -c:v mpeg4 video_only.mp4

# Cut in the middle of a frame, as an interrupted download leaves it.
size=$(stat -c %s stereo_44100.mp3)
head -c $((size / 2 + 7)) stereo_44100.mp3 > truncated.mp3

# Matroska states the segment's length, never the stream's.
ff -f lavfi -i "$(tone 44100 2 2)" -c:a flac container_duration.mka
# Written to a pipe the muxer cannot go back to record any length.
ff -f lavfi -i "$(tone 44100 2 2)" -c:a flac -f matroska - > no_duration.mka

# Bytes that are no media file.
for _ in $(seq 170); do echo 'this is not a media file'; done > garbage.bin
: > empty.bin

# A name that FFmpeg would take for a protocol prefix if passed as a URL.
cp stereo_44100.mp3 "AC:DC - Track.mp3"

# Tag tests: two small pictures, and short files tagged by ffmpeg itself so
# that reading is checked against a writer that is not ours.
ff -f lavfi -i "color=c=red:s=16x16" -frames:v 1 cover.png
ff -f lavfi -i "color=c=blue:s=16x16" -frames:v 1 cover.jpg
tags=(-metadata title="Tagged Title" -metadata artist="Tagged Artist" -metadata album="Tagged Album"
      -metadata genre="House" -metadata date="2019" -metadata track="7" -metadata comment="Tagged Comment")
ff -f lavfi -i "$(tone 44100 2 1)" "${tags[@]}" -c:a libmp3lame -b:a 128k tagged_ffmpeg.mp3
ff -f lavfi -i "$(tone 44100 2 1)" "${tags[@]}" -c:a flac tagged_ffmpeg.flac
ff -f lavfi -i "$(tone 44100 2 1)" "${tags[@]}" -c:a aac -b:a 128k tagged_ffmpeg.m4a
ff -f lavfi -i "$(tone 44100 2 1)" "${tags[@]}" -c:a libvorbis tagged_ffmpeg.ogg
ff -f lavfi -i "$(tone 44100 2 1)" "${tags[@]}" -c:a pcm_s16le -write_id3v2 1 tagged_ffmpeg.wav
# Untagged, one second: the files the tag tests write into.
ff -f lavfi -i "$(tone 44100 2 1)" -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 untagged.mp3
ff -f lavfi -i "$(tone 44100 2 1)" -c:a flac -map_metadata -1 untagged.flac
ff -f lavfi -i "$(tone 44100 2 1)" -c:a aac -b:a 128k -map_metadata -1 untagged.m4a
ff -f lavfi -i "$(tone 44100 2 1)" -c:a libvorbis -map_metadata -1 untagged.ogg
ff -f lavfi -i "$(tone 44100 2 1)" -c:a pcm_s16le -map_metadata -1 untagged.wav
ff -f lavfi -i "$(tone 44100 2 1)" -c:a pcm_s16be untagged.aiff

# Long enough for the frame index to hold resampler checkpoints (one per
# 441000 output samples, about ten seconds): a rising sweep per channel, so a
# chunk decoded a sample early or late differs visibly from the whole file.
sweep_frequency() { echo "$((200 + 100 * $1))+40*t"; }
sweep() { lavfi_source sweep_frequency "$@"; } # rate channels seconds
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a pcm_s16le long_44100_s16.wav
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a flac long_44100.flac
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a libmp3lame -b:a 192k long_44100.mp3
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a aac -b:a 160k long_44100.m4a
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a aac -b:a 160k -f adts long_44100.aac
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a libvorbis -q:a 4 long_44100.ogg
ff -f lavfi -i "$(sweep 48000 2 25)" -c:a libopus -b:a 128k long_48000.opus
# Codecs that are positioned by byte or that need many priming frames.
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a adpcm_ms long_44100_adpcm_ms.wav
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a adpcm_ima_wav long_44100_adpcm_ima.wav
ff -f lavfi -i "$(sweep 44100 2 25)" -c:a wmav2 -b:a 128k long_44100.wma
# A hundred seconds at 44100 Hz: the stream states its length in samples.
ff -f lavfi -i "$(tone 44100 1 100)" -c:a flac mono_100s_44100.flac

# Damaged and unusual inputs for the decoding paths. A frame's start is
# found with ffprobe, so the damage lands inside a frame whatever the
# encoder's frame sizes are.
packet_position() { # file, which packet from the end (1: the last)
  ffprobe -v error -select_streams a:0 -show_entries packet=pos -of csv=p=0 "$1" | tail -n "$2" | head -n 1
}
overwrite() { # file, offset, count, byte (octal escape)
  local bytes="" i
  for ((i = 0; i < $3; i++)); do bytes+="$4"; done
  printf "$bytes" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
# Ten seconds of FLAC whose third frame from the end is corrupted.
ff -f lavfi -i "$(tone 44100 2 10)" -c:a flac damaged_frame.flac
overwrite damaged_frame.flac $(($(packet_position damaged_frame.flac 3) + 40)) 16 '\377'
# A short FLAC whose frames are few and small, the last but one corrupted:
# frame threading holds all of them when the stream ends.
ff -f lavfi -i "$(tone 44100 2 0.42)" -c:a flac -frame_size 1152 damaged_short.flac
overwrite damaged_short.flac $(($(packet_position damaged_short.flac 2) + 20)) 24 '\377'
# Lossless files with a run of bytes zeroed in the middle of the audio.
ff -f lavfi -i "$(tone 44100 2 2)" -c:a alac zeroed_range_alac.m4a
overwrite zeroed_range_alac.m4a $(($(packet_position zeroed_range_alac.m4a 12) + 10)) 600 '\0'
ff -f lavfi -i "$(tone 44100 2 2)" -c:a flac zeroed_range.flac
overwrite zeroed_range.flac $(($(packet_position zeroed_range.flac 8) + 10)) 600 '\0'
# Two MP3 files joined end to end, as players and tools leave them: the
# second half changes the channel count, or the sample rate.
ff -f lavfi -i "$(tone 44100 2 1)" -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0 part_stereo.mp3
ff -f lavfi -i "$(tone 44100 1 1)" -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 part_mono.mp3
ff -f lavfi -i "$(tone 22050 2 1)" -c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 part_22050.mp3
cat part_stereo.mp3 part_mono.mp3 > joined_stereo_mono.mp3
cat part_stereo.mp3 part_22050.mp3 > joined_44100_22050.mp3
rm part_stereo.mp3 part_mono.mp3 part_22050.mp3
# Codecs beyond the common ones, for sample counts against ffmpeg.
ff -f lavfi -i "$(tone 48000 2 2)" -c:a ac3 -b:a 192k stereo_48000.ac3
ff -f lavfi -i "$(tone 44100 2 2)" -c:a mp2 -b:a 192k stereo_44100.mp2
ff -f lavfi -i "$(tone 44100 2 2)" -c:a wavpack stereo_44100.wv
ff -f lavfi -i "$(tone 44100 2 2)" -c:a tta stereo_44100.tta
ff -f lavfi -i "$(tone 44100 2 2)" -c:a wmav1 -b:a 128k stereo_44100_wmav1.wma
# Every format cut in the middle of a frame.
for f in stereo_44100.aac stereo_48000.m4a stereo_44100.flac stereo_44100.ogg stereo_48000.opus \
         stereo_44100_s16.wav long_44100.wma stereo_48000.ac3 stereo_44100.wv zeroed_range_alac.m4a; do
  size=$(stat -c %s "$f")
  head -c $((size / 2 + 7)) "$f" > "truncated_${f//./_}.${f##*.}"
done
# A FLAC of a fraction of a second whose header claims 59 minutes of eight
# channels (169,920,000 samples at 48 kHz; the count's top four bits, in
# byte 21, are already 0 for so short a file).
ff -f lavfi -i "$(tone 48000 8 0.1)" -c:a flac lying_header.flac
printf '\012\040\330\000' | dd of=lying_header.flac bs=1 seek=22 conv=notrunc status=none
