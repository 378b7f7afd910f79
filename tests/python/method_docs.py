"""The check every method table shares: a method's text signature and its whole docstring."""


def check_method_doc(zc, name, table):
    """`table` maps a method name to (name plus text signature, docstring)."""
    signature, description = table[name]
    method = getattr(zc.ZirEngine, name)
    assert method.__doc__ == description
    assert f"{name}{method.__text_signature__}" == signature
