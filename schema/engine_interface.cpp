// implemented once the engine table layer is in
