"""The process that drives the pins in the emulated-Pi check: it imports
qvsspi and makes one call per request line on stdin, a JSON object
{"step": N, "call": EXPRESSION, "bind": NAME or absent}, and answers each with
one line "step N {reply}" on stdout, written at once, so that the caller and
a trace of this process can tell the steps apart.  The reply is
{"result": ...} or {"error": TYPE, "oserror": ..., "errno": ..., "message": ...}."""
import json
import sys

from qvsspi import Qvsspi


def main():
    names = {"Qvsspi": Qvsspi}
    for line in sys.stdin:
        request = json.loads(line)
        try:
            result = eval(request["call"], names)
            if request.get("bind"):
                names[request["bind"]] = result
                result = None
            reply = {"result": result}
        except Exception as e:
            reply = {"error": type(e).__name__, "oserror": isinstance(e, OSError), "errno": getattr(e, "errno", None),
                     "message": str(e)}
        sys.stdout.write("step %d %s\n" % (request["step"], json.dumps(reply)))
        sys.stdout.flush()


if __name__ == "__main__":
    main()
