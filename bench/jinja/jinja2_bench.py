"""Times Jinja2 rendering a template over a context: prints renders per second.

argv: template file, context JSON file, minimum seconds to run.
"""
import json
import sys
import time

from jinja2.sandbox import ImmutableSandboxedEnvironment


def tojson(value, indent=None):
    if not (isinstance(indent, int) and not isinstance(indent, bool) and indent >= 0):
        indent = None
    seps = (",", ":") if indent is None else (",", ": ")
    text = json.dumps(value, ensure_ascii=False, indent=indent, separators=seps)
    for ch, esc in (("<", "\\u003c"), (">", "\\u003e"), ("&", "\\u0026"), ("'", "\\u0027")):
        text = text.replace(ch, esc)
    return text


def main():
    source = open(sys.argv[1], encoding="utf-8").read()
    context = json.load(open(sys.argv[2], encoding="utf-8"))
    seconds = float(sys.argv[3])
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=["jinja2.ext.loopcontrols"])
    env.filters["tojson"] = tojson
    template = env.from_string(source)
    template.render(**context)
    count = 0
    start = time.perf_counter()
    while True:
        template.render(**context)
        count += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            break
    print(count / elapsed)


if __name__ == "__main__":
    main()
