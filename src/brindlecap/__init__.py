def _simulate_signal_export(sim_mod):
    """What the package publishes as its `simulate_signal` once onboarding has
    initialised the local simulation: the simulation module itself."""
    return sim_mod
