"""Independent view of tags for the tag tests, through mutagen.

  tagtool.py dump FILE                 print the file's tags as JSON
  tagtool.py write FILE COVER SET      tag FILE the way other programs do;
                                       SET names the tag set (see WRITERS)
  tagtool.py make CASE FILE            turn FILE into an awkward real-world case
                                       in place (see CASES)
  tagtool.py view FILE                 every tag as a flat map, for before and
                                       after comparisons

Binary values are printed as hex so that tests can compare them exactly.
"""
import base64
import json
import struct
import sys

import mutagen
from mutagen.apev2 import APEv2, APENoHeaderError
from mutagen.flac import FLAC, Picture
from mutagen.id3 import (APIC, COMM, GEOB, ID3, TALB, TBPM, TCOM, TCON, TDAT, TDRC, TDRL, TIT2, TKEY, TPE1,
                         TPUB, TRCK, TSOP, TSRC, TXXX)
from mutagen.mp3 import MP3
from mutagen.mp4 import MP4, MP4Cover, MP4FreeForm, AtomDataType
from mutagen.oggvorbis import OggVorbis
from mutagen.wave import WAVE


def picture_json(p):
    return {"type": p.type, "mime": p.mime, "desc": p.desc, "data": p.data.hex()}


def dump_id3(tags):
    frames = []
    for frame in tags.values():
        entry = {"id": frame.FrameID}
        if isinstance(frame, APIC):
            entry.update(type=int(frame.type), mime=frame.mime, desc=frame.desc, data=frame.data.hex())
        elif isinstance(frame, GEOB):
            entry.update(mime=frame.mime, filename=frame.filename, desc=frame.desc, data=frame.data.hex())
        elif isinstance(frame, TXXX):
            entry.update(desc=frame.desc, text=[str(t) for t in frame.text])
        elif hasattr(frame, "text"):
            entry.update(text=[str(t) for t in frame.text])
        frames.append(entry)
    return {"frames": frames}


def dump_mp4(tags):
    items = {}
    for key, values in tags.items():
        out = []
        for v in values if isinstance(values, list) else [values]:
            if isinstance(v, MP4Cover):
                fmt = {MP4Cover.FORMAT_JPEG: "jpeg", MP4Cover.FORMAT_PNG: "png"}.get(v.imageformat, v.imageformat)
                out.append({"format": fmt, "data": bytes(v).hex()})
            elif isinstance(v, MP4FreeForm):
                out.append({"dataformat": int(v.dataformat), "data": bytes(v).hex()})
            elif isinstance(v, tuple):
                out.append(list(v))
            else:
                out.append(v)
        items[key] = out
    return {"items": items}


def dump(path):
    f = mutagen.File(path)
    if isinstance(f, FLAC):
        return {"comments": [[k, v] for k, v in f.tags or []], "pictures": [picture_json(p) for p in f.pictures]}
    if isinstance(f, OggVorbis):
        pictures = [picture_json(Picture(base64.b64decode(v))) for v in f.tags.get("METADATA_BLOCK_PICTURE", [])]
        return {"comments": [[k, v] for k, v in f.tags], "pictures": pictures}
    if isinstance(f, MP4):
        return dump_mp4(f.tags or {})
    return dump_id3(f.tags or {})


def write_id3(path, cover, wave=False):
    f = WAVE(path) if wave else mutagen.File(path)
    if f.tags is None:
        f.add_tags()
    t = f.tags
    t.add(TIT2(encoding=3, text="Mutagen Title"))
    t.add(TPE1(encoding=3, text="Mutagen Ärtist"))
    t.add(TPUB(encoding=3, text="Mutagen Label"))
    t.add(TBPM(encoding=3, text="124"))
    t.add(TKEY(encoding=3, text="5A"))
    t.add(TSRC(encoding=3, text="USMUT0000001"))
    t.add(TXXX(encoding=3, desc="RATING", text="3"))
    t.add(TDRL(encoding=3, text="2021-05-06"))
    t.add(GEOB(encoding=3, mime="application/x-cues", filename="cues.bin", desc="Cue points", data=b"\x00\x01\x02\xff"))
    t.add(APIC(encoding=3, mime="image/png", type=4, desc="Back", data=b"back-cover-bytes"))
    t.add(APIC(encoding=3, mime="image/png", type=3, desc="Front", data=cover))
    f.save()


def mp4_of(path):
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
    return f


def write_mp4(path, cover):
    f = mp4_of(path)
    t = f.tags
    t["\xa9nam"] = ["Mutagen Title"]
    t["\xa9ART"] = ["Mutagen Ärtist"]
    t["tmpo"] = [124]
    t["rtng"] = [60]
    t["\xa9day"] = ["2021-05-06"]
    t["\xa9too"] = ["Mutagen Encoder"]
    t["----:com.apple.iTunes:KEY"] = [MP4FreeForm(b"5A", AtomDataType.UTF8)]
    t["----:com.apple.iTunes:ISRC"] = [MP4FreeForm(b"USMUT0000001", AtomDataType.UTF8)]
    t["----:com.apple.iTunes:PUBLISHER"] = [MP4FreeForm(b"Mutagen Label", AtomDataType.UTF8)]
    t["----:com.apple.iTunes:MOOD"] = [MP4FreeForm(b"Happy", AtomDataType.UTF8)]
    t["----:com.apple.iTunes:GEOB:markers"] = [MP4FreeForm(b"\x00\x01\x02\xff", AtomDataType.IMPLICIT)]
    t["----:com.apple.iTunes:GEOB:"] = [MP4FreeForm(b"\x07", AtomDataType.IMPLICIT)]
    t["covr"] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_PNG)]
    f.save()


def write_mp4_rating_only(path, cover):
    f = mp4_of(path)
    f.tags["----:com.apple.iTunes:RATING"] = [MP4FreeForm(b"100", AtomDataType.UTF8)]
    f.tags["----:com.apple.iTunes:BPM"] = [MP4FreeForm(b"99", AtomDataType.UTF8)]
    f.save()


def write_mp4_cover(path, cover):
    f = mp4_of(path)
    f.tags["covr"] = [MP4Cover(cover, imageformat=MP4Cover.FORMAT_PNG)]
    f.save()


WRITERS = {
    "mp4-cover": write_mp4_cover,
    "id3": write_id3,
    "wav": lambda path, cover: write_id3(path, cover, wave=True),
    "mp4": write_mp4,
    "mp4-freeform-rating": write_mp4_rating_only,
}


ID3V1_FIELDS = [("title", 3, 33), ("artist", 33, 63), ("album", 63, 93), ("year", 93, 97), ("comment", 97, 127),
                ("genre", 127, 128)]


def mp3_trailing_view(path):
    """The tags an MP3 carries at its end: APEv2 items and ID3v1 fields."""
    out = {}
    try:
        for key, value in APEv2(path).items():
            out["APE:" + key] = repr(value)
    except APENoHeaderError:
        pass
    tail = read(path)[-128:]
    if tail[:3] == b"TAG":
        for name, start, end in ID3V1_FIELDS:
            out["ID3v1:" + name] = tail[start:end].hex()
    return out


def view(path):
    """Every tag keyed the way mutagen identifies it, values as comparable text."""
    try:
        f = mutagen.File(path)
    except Exception as e:  # a damaged file is a result too
        return {"unreadable": type(e).__name__}
    out = {}
    if f is None:
        return out
    if isinstance(f, MP3):
        out.update(mp3_trailing_view(path))
    if f.tags is None:
        return out
    if isinstance(f, MP4):
        for key, values in f.tags.items():
            out[key] = [bytes(v).hex() if isinstance(v, (MP4Cover, MP4FreeForm)) else repr(v) for v in values]
    elif isinstance(f.tags, ID3):
        for key, frame in f.tags.items():
            out[key] = repr(frame)
    else:
        # Vorbis field names are case-insensitive
        for key, value in f.tags:
            out.setdefault(key.upper(), []).append(value)
    return out


# --- awkward files, as found in real collections ------------------------

def save_id3(path, frames, version=4):
    t = ID3()
    for frame in frames:
        t.add(frame)
    t.save(path, v2_version=version)


def id3_full(path):
    """The tag of a fully tagged MP3."""
    save_id3(path, [
        TIT2(encoding=3, text="Keep Title"), TPE1(encoding=3, text="Keep Artist"), TALB(encoding=3, text="Keep Album"),
        TRCK(encoding=3, text="4"), TDRC(encoding=3, text="2011"), TCON(encoding=3, text="Deep House"),
        TCOM(encoding=3, text="Keep Composer"), COMM(encoding=3, lang="eng", desc="", text="Keep Comment"),
        TXXX(encoding=3, desc="RATING", text="2"),
    ])


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def malformed_popm(path):
    # an empty POPM frame (no email, no rating) leads the tag; it takes the
    # place of ten bytes of padding, so the tag keeps its size
    id3_full(path)
    data = read(path)
    end = 10 + ((data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9])
    assert data[end - 10:end] == bytes(10)
    write(path, data[:10] + b"POPM" + bytes(6) + data[10:end - 10] + data[end:])


def flac_malformed_comment(path):
    f = FLAC(path)
    for key, value in [("TITLE", "Keep Title"), ("ARTIST", "Keep Artist"), ("ALBUM", "Keep Album"),
                       ("DATE", "2011"), ("GENRE", "Deep House"), ("COMPOSER", "Keep Composer")]:
        f[key] = value
    f.save()
    data = read(path)
    # the length of the comment block's last field now runs past the block
    at = data.index(b"COMPOSER=") - 4
    patch(path, at, struct.pack("<I", 0x7FFF))


def truncate_last_frame(path):
    data = read(path)
    write(path, data[:-300])


def itunes_comm(path, with_comment):
    frames = [
        TIT2(encoding=3, text="Keep Title"),
        COMM(encoding=0, lang="eng", desc="iTunNORM",
             text=" 000002A0 00000270 00001A4D 000019CC 0000B2E5 0000B2E5 00007FFF 00007FFF 00010E84 00010E84"),
        COMM(encoding=0, lang="eng", desc="iTunSMPB", text=" 00000000 00000210 00000978 0000000000053E58"),
    ]
    if with_comment:
        frames.append(COMM(encoding=3, lang="eng", desc="", text="Real Comment"))
    save_id3(path, frames)


def id3v22_date(path):
    # mutagen writes only 2.3 and 2.4: lay the 2.2 tag down by hand
    def frame(fid, text):
        body = b"\x00" + text.encode("latin-1")
        return fid + struct.pack(">I", len(body))[1:] + body
    frames = frame(b"TT2", "Keep Title") + frame(b"TP1", "Keep Artist") + frame(b"TYE", "2010") + frame(b"TDA", "0304")
    size = len(frames) + 64
    synchsafe = bytes([(size >> 21) & 0x7F, (size >> 14) & 0x7F, (size >> 7) & 0x7F, size & 0x7F])
    write(path, b"ID3\x02\x00\x00" + synchsafe + frames + bytes(64) + read(path))


def tdrc_zero(path):
    save_id3(path, [TIT2(encoding=3, text="Keep Title"), TDRC(encoding=3, text="0000")])


def id3v23(path):
    """What most taggers still write: ID3v2.3, UTF-16 texts, the date split in TYER and TDAT."""
    save_id3(path, [
        TIT2(encoding=1, text="Keep Tïtle"), TPE1(encoding=1, text="Keep Ärtist"), TDRC(encoding=1, text="2011-05-06"),
        TSOP(encoding=1, text="Artist, Keep"), COMM(encoding=1, lang="eng", desc="", text="Keep Comment"),
        TXXX(encoding=1, desc="MOOD", text="Calm"),
    ], version=3)


def two_id3v2(path):
    id3_full(path)
    first = read(path)
    save_id3(path, [TIT2(encoding=3, text="Second Tag")])  # replaces the first tag ...
    second = read(path)
    end = 10 + ((second[6] << 21) | (second[7] << 14) | (second[8] << 7) | second[9])
    first_end = 10 + ((first[6] << 21) | (first[7] << 14) | (first[8] << 7) | first[9])
    write(path, first[:first_end] + second[:end] + first[first_end:])  # ... so put both in front


def leading_garbage(path):
    write(path, bytes(range(256)) * 4 + read(path))


def mp4_long_freeform(path):
    f = MP4(path)
    f.tags["\xa9nam"] = ["Keep Title"]
    f.tags["----:com.apple.iTunes:UFIDhttp://www.cddb.com/id3/taginfo1.html"] = [
        MP4FreeForm(b"3CD3N00Q00000000000000000000000000000000000000000000000000", AtomDataType.UTF8)]
    f.save()


def mp4_nul_text(path):
    f = MP4(path)
    f.tags["\xa9nam"] = ["Keep Title"]
    f.tags["\xa9cmt"] = ["before\x00after"]
    f.tags["----:com.apple.iTunes:MOOD"] = [MP4FreeForm(b"calm\x00bright", AtomDataType.UTF8)]
    f.save()


def wav_data_size_zero(path):
    data = read(path)
    at = data.index(b"data")
    patch(path, at + 4, struct.pack("<I", 0))


def truncate(path, keep):
    data = read(path)
    write(path, data[:int(len(data) * keep)])


def id3v1(path):
    """An ID3v1 tag at the very end, after any APE tag."""
    fields = {"title": b"Keep V1 Title", "artist": b"Keep V1 Artist", "album": b"Keep V1 Album", "year": b"2009",
              "comment": b"Keep V1 Comment"}
    tag = bytearray(b"TAG" + bytes(125))
    for name, start, end in ID3V1_FIELDS[:-1]:
        value = fields[name]
        tag[start:start + len(value)] = value
    tag[127] = 12
    write(path, read(path) + bytes(tag))


def ape(path):
    """An APEv2 tag after the audio (and before an ID3v1 tag, where there is one)."""
    t = APEv2()
    t["Title"] = "Keep APE Title"
    t["Artist"] = "Keep APE Artist"
    t["Album"] = "Keep APE Album"
    t["BPM"] = "121"
    t["Mood"] = "Calm"
    t.save(path)


def cut_last_frame(path):
    """Leaves the last frame short, so that its declared size runs into what follows."""
    write(path, read(path)[:-200])


CASES = {
    "malformed-popm": malformed_popm,
    "flac-malformed-comment": flac_malformed_comment,
    "truncated-frame": truncate_last_frame,
    "truncated-tagged": lambda p: (id3_full(p), truncate_last_frame(p)),
    "truncated-80": lambda p: truncate(p, 0.8),
    "itunes-comm": lambda p: itunes_comm(p, False),
    "itunes-comm-and-comment": lambda p: itunes_comm(p, True),
    "id3v22-date": id3v22_date,
    "tdrc-zero": tdrc_zero,
    "id3v23": id3v23,
    "two-id3v2": two_id3v2,
    "leading-garbage": leading_garbage,
    "mp4-long-freeform": mp4_long_freeform,
    "mp4-nul-text": mp4_nul_text,
    "wav-data-size-zero": wav_data_size_zero,
    "id3-full": id3_full,
    "ape": ape,
    "ape-id3v1": lambda p: (ape(p), id3v1(p)),
    "ape-id3v1-id3v2": lambda p: (id3_full(p), ape(p), id3v1(p)),
    "id3v1-id3v2": lambda p: (id3v23(p), id3v1(p)),
    "id3v1-id3v2-cut": lambda p: (cut_last_frame(p), id3v23(p), id3v1(p)),
}


def main():
    if sys.argv[1] == "dump":
        print(json.dumps(dump(sys.argv[2])))
    elif sys.argv[1] == "view":
        print(json.dumps(view(sys.argv[2])))
    elif sys.argv[1] == "make":
        CASES[sys.argv[2]](sys.argv[3])
    elif sys.argv[1] == "write":
        with open(sys.argv[3], "rb") as c:
            WRITERS[sys.argv[4]](sys.argv[2], c.read())
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
