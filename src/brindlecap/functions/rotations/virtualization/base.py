"""Synthetic-instrument base: runs an operator's structures (pairs, baskets,
straddles) through the row and maps their values back onto the leg columns."""

from dataclasses import dataclass, field

import numpy as np

from brindlecap.functions.rotations._boilerplate import RotationBase

# Most structures (and history cells) one synthetic-instrument operator may hold.
MAX_VIRTUAL_STRUCTURES = 100_000


@dataclass
class VirtualStructure:
    key: tuple
    legs: tuple
    value: float
    metadata: dict = field(default_factory=dict)


class VirtualizationBase(RotationBase):
    """Calls ``_refresh_active_structures`` once per row, keeps each structure key
    in a slot while it recurs, and maps every structure's value back onto its
    legs in proportion to the legs' absolute weights ("proportional")."""

    _name = "virtualization_base"
    arity = 2

    def __init__(self, max_structures=None, transformation_expression=None, N_alloc=None,
                 unmap_policy="proportional", child_factories=None, child_rotations=None,
                 trace_sink=None, **kwargs):
        super().__init__(N_alloc=N_alloc)
        self.max_structures = MAX_VIRTUAL_STRUCTURES if max_structures is None else int(max_structures)
        self.transformation_expression = transformation_expression
        self.unmap_policy = unmap_policy
        self.child_factories = child_factories
        self.child_rotations = child_rotations
        self.trace_sink = trace_sink
        self.slot_by_key = {}
        self._structure_N_limit = None
        self._call_child_on_empty = False
        self._current_parent_context = None
        self._N_alloc_virtual = 0 if N_alloc is None else int(N_alloc)

    @property
    def stateful(self):
        return True

    def _refresh_active_structures(self, space_input, structure_inputs, nan_masks, combined_nan_mask, N):
        raise NotImplementedError(f"{type(self).__name__}._refresh_active_structures")

    def compute(self, args, nan_masks, combined_nan_mask, output_buf, N):
        space = args[0]
        structure_inputs = list(args[1:]) or [args[0]]
        structures = self._refresh_active_structures(space, structure_inputs, list(nan_masks),
                                                     combined_nan_mask, N)
        slots = {}
        for s in structures:
            if s.key not in slots:
                slots[s.key] = self.slot_by_key.get(s.key, len(slots))
        self.slot_by_key = slots
        total = np.zeros(N)
        weight = np.zeros(N)
        for s in structures:
            legs = [(int(c), float(w)) for c, w in s.legs if int(c) < N]
            scale = sum(abs(w) for _, w in legs)
            if scale == 0.0 or not np.isfinite(s.value):
                continue
            for c, w in legs:
                share = abs(w) / scale
                total[c] += share * np.sign(w) * s.value
                weight[c] += share
        out = np.full(N, np.nan)
        np.divide(total, weight, out=out, where=weight > 0)
        output_buf[:N] = out
        return 0

    def get_state(self):
        return {"slot_by_key": [[list(k) if isinstance(k, tuple) else k, v] for k, v in self.slot_by_key.items()]}

    def set_state(self, state):
        pairs = state.get("slot_by_key", [])
        self.slot_by_key = {tuple(k) if isinstance(k, list) else k: int(v) for k, v in pairs}

    def resize(self, new_N_alloc):
        self._N_alloc_virtual = int(new_N_alloc)
        return True
