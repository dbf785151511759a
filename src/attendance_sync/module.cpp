// attendance_sync
