"""Analysis front end of the stand-in analyzer."""
