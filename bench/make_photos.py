#!/usr/bin/python3
"""Write COUNT different synthetic photographs (make_photo.py's picture with
seeds SEED, SEED + 1, ...) as FOLDER/PREFIX0000.jpg, ... (JPEG, quality 92),
on all cores. Files that exist are kept.

usage: make_photos.py FOLDER COUNT [--width W] [--height H] [--prefix P] [--seed S]
"""
import argparse
import os
import sys
from multiprocessing import Pool

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_photo  # noqa: E402


def one(job):
    path, seed, width, height = job
    if os.path.exists(path):
        return
    make_photo.SEED = seed
    tmp = path + ".part"
    make_photo.make_photo(width, height).save(tmp, "JPEG", quality=92)
    os.replace(tmp, path)


def main():
    p = argparse.ArgumentParser(description="Write many different synthetic photos.")
    p.add_argument("folder")
    p.add_argument("count", type=int)
    p.add_argument("--width", type=int, default=4000)
    p.add_argument("--height", type=int, default=3000)
    p.add_argument("--prefix", default="photo")
    p.add_argument("--seed", type=int, default=make_photo.SEED)
    a = p.parse_args()
    os.makedirs(a.folder, exist_ok=True)
    jobs = [(os.path.join(a.folder, "%s%04d.jpg" % (a.prefix, i)), a.seed + i, a.width, a.height)
            for i in range(a.count)]
    with Pool(len(os.sched_getaffinity(0))) as pool:
        pool.map(one, jobs, chunksize=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
