# Text extraction with python3's own html.parser: prints the best time of
# N runs in seconds and the length of the text.
import sys
import time
from html.parser import HTMLParser


class TextOnly(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.skip = 0

    def handle_starttag(self, tag, attrs):
        if tag in ("script", "style"):
            self.skip += 1

    def handle_endtag(self, tag):
        if tag in ("script", "style") and self.skip:
            self.skip -= 1

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


page = open(sys.argv[1], encoding="utf-8").read()
runs = int(sys.argv[2])
best = None
length = 0
for _ in range(runs):
    start = time.perf_counter()
    p = TextOnly()
    p.feed(page)
    p.close()
    text = " ".join("".join(p.parts).split())
    elapsed = time.perf_counter() - start
    length = len(text)
    best = elapsed if best is None else min(best, elapsed)
print(f"{best} {length}")
