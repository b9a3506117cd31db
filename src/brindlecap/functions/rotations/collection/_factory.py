"""The class factory of the factory-made group operators."""


def make_collection_rotation(base, module_name, class_name, rotation_name, arity, selector, which,
                             reference):
    """A class derived from `base`, named `class_name`, whose `_name` is
    `rotation_name`, whose `compute` runs `selector(args, output_buf, which, N)`
    and whose `batch_reference(*matrices)` runs `reference(self, *matrices)`."""

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        return selector(args, output_buf, which, N)

    def batch_reference(self, *matrices):
        return reference(self, *matrices)

    qualname = f"{class_name}"
    compute.__qualname__ = f"{qualname}.compute"
    batch_reference.__qualname__ = f"{qualname}.batch_reference"
    namespace = {
        "__module__": module_name,
        "_name": rotation_name,
        "arity": arity,
        "_which": which,
        "_selector": staticmethod(selector),
        "compute": compute,
        "batch_reference": batch_reference,
    }
    return type(class_name, (base,), namespace)
