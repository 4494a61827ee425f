"""Independent view of tags for the tag tests, through mutagen.

  tagtool.py dump FILE                 print the file's tags as JSON
  tagtool.py write FILE COVER SPEC     tag FILE the way other programs do;
                                       SPEC names the set (see WRITERS)

Binary values are printed as hex so that tests can compare them exactly.
"""
import base64
import json
import sys

import mutagen
from mutagen.flac import FLAC, Picture
from mutagen.id3 import APIC, GEOB, ID3, TBPM, TDAT, TDRL, TIT2, TKEY, TPE1, TPUB, TSRC, TXXX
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


def write_mp4(path, cover):
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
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
    f = MP4(path)
    if f.tags is None:
        f.add_tags()
    f.tags["----:com.apple.iTunes:RATING"] = [MP4FreeForm(b"100", AtomDataType.UTF8)]
    f.tags["----:com.apple.iTunes:BPM"] = [MP4FreeForm(b"99", AtomDataType.UTF8)]
    f.save()


WRITERS = {
    "id3": write_id3,
    "wav": lambda path, cover: write_id3(path, cover, wave=True),
    "mp4": write_mp4,
    "mp4-freeform-rating": write_mp4_rating_only,
}


def main():
    if sys.argv[1] == "dump":
        print(json.dumps(dump(sys.argv[2])))
    elif sys.argv[1] == "write":
        with open(sys.argv[3], "rb") as c:
            WRITERS[sys.argv[4]](sys.argv[2], c.read())
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
