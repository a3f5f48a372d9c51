"""Save options by name: the handler's IFH_PROP_SAVE_OPTIONS text read as the machine-readable
grammar of pxlifh.h ("name:target:type:description", separated by ";"), and keyword arguments
turned into the two save parameters."""

from dataclasses import dataclass, field


@dataclass(frozen=True)
class SaveOption:
    """One option: ``target`` "p1" (it sets saveParam1) or "p2" (bits of saveParam2); ``kind``
    "int" (``minimum``..``maximum``), "enum" (``choices``: word -> value) or "flag" (``bits``)."""

    name: str
    target: str
    kind: str
    description: str = ""
    minimum: int = 0
    maximum: int = 0
    choices: dict = field(default_factory=dict)
    bits: int = 0


def _parse_one(entry):
    parts = entry.split(":", 3)
    if len(parts) < 3:
        return None
    name, target, kind = (p.strip() for p in parts[:3])
    description = parts[3].strip() if len(parts) > 3 else ""
    if not name or target not in ("p1", "p2") or "=" not in kind:
        return None
    word, _, domain = kind.partition("=")
    try:
        if word == "int" and target == "p1":
            low, _, high = domain.partition("-")
            return SaveOption(name, target, "int", description, minimum=int(low), maximum=int(high))
        if word == "enum" and target == "p1":
            choices = {}
            for pair in domain.split(","):
                w, _, n = pair.partition("/")
                choices[w.strip()] = int(n)
            return SaveOption(name, target, "enum", description, choices=choices)
        if word == "flag" and target == "p2":
            return SaveOption(name, target, "flag", description, bits=int(domain, 0))
    except ValueError:
        return None
    return None


def parse(text):
    """The options of a save-options text; entries outside the grammar are left out."""
    options = []
    for entry in text.split(";"):
        option = _parse_one(entry)
        if option is not None:
            options.append(option)
    return options


def encode(text, values, quality=None):
    """(saveParam1, saveParam2, ignored) for keyword ``values`` under the options ``text``
    describes. ``quality`` goes to the handler's "quality" option, or, where the text is not in
    the grammar, to saveParam1 when the text speaks of a quality; otherwise it is ignored and
    named in ``ignored``. ``param1``/``param2`` give the raw parameters. Unknown names and
    values out of range raise ValueError."""
    options = {o.name: o for o in parse(text)}
    values = dict(values)
    p1 = values.pop("param1", None)
    p2 = values.pop("param2", 0)
    if not isinstance(p2, int) or not 0 <= p2 <= 0xFFFFFFFF:
        raise ValueError("param2 is a 32-bit flag word")
    ignored = []
    if quality is not None:
        if "quality" in options:
            values.setdefault("quality", quality)
        elif not options and "quality" in text:
            if not 1 <= int(quality) <= 100:
                raise ValueError("quality is 1 to 100")
            p1 = int(quality)
        else:
            ignored.append("quality")
    for name, value in values.items():
        option = options.get(name)
        if option is None:
            known = ", ".join(sorted(options)) or "none by name"
            raise ValueError(f"unknown save option {name!r} (options: {known})")
        if option.kind == "flag":
            if value:
                p2 |= option.bits
            else:
                p2 &= ~option.bits
            continue
        if p1 is not None:
            raise ValueError(f"{name} sets the same parameter as another option")
        if option.kind == "int":
            if isinstance(value, bool) or not isinstance(value, int) or not option.minimum <= value <= option.maximum:
                raise ValueError(f"{name} is a number from {option.minimum} to {option.maximum}")
            p1 = value
        else:
            if value not in option.choices:
                raise ValueError(f"{name} is one of {', '.join(option.choices)}")
            p1 = option.choices[value]
    p1 = 0 if p1 is None else p1
    if not isinstance(p1, int) or not 0 <= p1 <= 0xFFFF:
        raise ValueError("param1 is a 16-bit number")
    return p1, p2, ignored
