"""Rule-based filter extraction in plain Python, written for this comparison.

It follows the C++ algorithm step for step: the query rule, then each field
rule on the raw input in configuration order, the group selection ("value",
else group 1 when any group took part, else the whole match), lax conversion
to the catalog type, the boolean words, allowed values, and a list for the
collection operators, each element checked against X for a list[X] field.
"""

import datetime
import re

BOOL_TRUE = {"yes", "true", "1"}
BOOL_FALSE = {"0", "false", "no"}
COLLECTION_OPERATORS = {"in", "nin", "array_contains", "any", "all"}


class Field:
    def __init__(self, name, kind, allowed_values=None, item_kind=None):
        self.name = name
        self.kind = kind  # "int", "bool", "str", "literal", "date", "list"
        self.allowed_values = allowed_values
        self.item_kind = item_kind


def convert(kind, value, allowed=None):
    if kind == "int":
        if isinstance(value, bool):
            return int(value)
        if isinstance(value, int):
            return value
        if isinstance(value, str):
            return int(value.strip())
        raise ValueError(value)
    if kind == "str":
        if not isinstance(value, str):
            raise ValueError(value)
        return value
    if kind == "literal":
        if value not in allowed:
            raise ValueError(value)
        return value
    if kind == "date":
        datetime.date.fromisoformat(value)
        return value
    if kind == "bool":
        if isinstance(value, bool):
            return value
        raise ValueError(value)
    raise ValueError(kind)


def select(rx, m):
    if "value" in rx.groupindex:
        return m.group("value")
    if m.lastindex is not None:
        return m.group(1)
    return m.group(0)


class RuleBasedFilterExtractor:
    def __init__(self, query_rule, field_rules, catalog):
        self.query_rule = re.compile(query_rule)
        self.fields = {f.name: f for f in catalog}
        self.rules = [(key, rule if callable(rule) else re.compile(rule), op) for key, rule, op in field_rules]

    def apply(self, rule, text):
        if callable(rule):
            return rule(text)
        m = rule.search(text)
        if m is None:
            return None
        value = select(rule, m)
        return None if value is None else value.strip()

    def resolve(self, key, raw, op):
        field = self.fields.get(key)
        if field is None:
            return raw
        if op in COLLECTION_OPERATORS:
            kind = field.item_kind if field.kind == "list" else field.kind
            items = raw if isinstance(raw, list) else [raw]
            out = [convert(kind, item, field.allowed_values) for item in items]
            if field.allowed_values is not None:
                for item in out:
                    if item not in field.allowed_values:
                        raise ValueError(item)
            return out
        if isinstance(raw, str):
            if field.kind == "bool":
                word = raw.lower()
                if word in BOOL_TRUE:
                    value = True
                elif word in BOOL_FALSE:
                    value = False
                else:
                    raise ValueError(raw)
            else:
                value = convert(field.kind, raw, field.allowed_values)
        else:
            convert(field.kind, raw, field.allowed_values)
            value = raw
        if field.allowed_values is not None and value not in field.allowed_values:
            raise ValueError(value)
        return value

    def extract(self, text):
        m = self.query_rule.search(text)
        query = select(self.query_rule, m).strip()
        clauses = []
        for key, rule, op in self.rules:
            raw = self.apply(rule, text)
            if raw is None:
                continue
            clauses.append({"key": key, "operator": op, "value": self.resolve(key, raw, op)})
        query_filter = {"filters": clauses, "condition": "and"} if clauses else None
        return {"query": query, "query_filter": query_filter,
                "query_options": {"limit": None, "order_by": None, "order_desc": False}, "retriever_params": None}
