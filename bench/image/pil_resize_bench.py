# Best-of-N seconds of PIL's Image.resize per filter, one line per filter:
# "<name> <seconds>". Arguments: raw RGB file, width, height, out w, out h, runs.
import sys, time
from PIL import Image

path, w, h, ow, oh, runs = sys.argv[1], *map(int, sys.argv[2:7])
img = Image.frombytes("RGB", (w, h), open(path, "rb").read())
filters = {"nearest": Image.NEAREST, "triangle": Image.BILINEAR, "catmull_rom": Image.BICUBIC, "lanczos3": Image.LANCZOS}
for name, f in filters.items():
    best = 1e9
    for _ in range(runs):
        t = time.perf_counter()
        img.resize((ow, oh), f)
        best = min(best, time.perf_counter() - t)
    print(name, best)
